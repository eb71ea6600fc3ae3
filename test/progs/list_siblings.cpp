// Prints the sibling programs of its own folder, one name a line.
#include "lib/config.h"
#include <cstdio>

int main(){
  std::deque<std::string> names;
  Util::listSiblingExecutables(names);
  for (const std::string &n : names){printf("%s\n", n.c_str());}
  return 0;
}
