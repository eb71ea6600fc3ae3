#include "lib/defines.h"

int main(int, char **){
  INFO_MSG("VornUtilCache: not built yet");
  return 0;
}
