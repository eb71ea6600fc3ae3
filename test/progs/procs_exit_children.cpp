// Starts each argument as "sh -c <argument>", prints "pid <n>" per child and
// returns, leaving the children to the exit-time shutdown. An argument
// "--wait=<secs>" sets the shutdown's waiting time instead.
#include "lib/procs.h"
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv){
  for (int i = 1; i < argc; ++i){
    std::string arg = argv[i];
    if (arg.rfind("--wait=", 0) == 0){
      Util::Procs::shutdownWaitSecs = atoi(arg.c_str() + 7);
      continue;
    }
    const char *args[] = {"/bin/sh", "-c", argv[i], 0};
    pid_t pid = Util::Procs::spawnWithPipes(args, 0, 0, 0);
    if (!pid){return 2;}
    printf("pid %d\n", (int)pid);
  }
  fflush(stdout);
  return 0;
}
