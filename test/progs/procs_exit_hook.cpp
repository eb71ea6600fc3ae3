// Spawns one child, then returns from main: the exit-time handler that the
// spawn registered must run the shutdown hook and stop the reaper thread.
#include "lib/procs.h"
#include <unistd.h>

static void hook(){
  bool reaper = Util::Procs::reaperActive();
  ssize_t r = write(1, reaper ? "hook with reaper\n" : "hook\n", reaper ? 17 : 5);
  (void)r;
}

int main(){
  Util::Procs::exitShutdownHook = hook;
  const char *argv[] = {"true", 0};
  pid_t pid = Util::Procs::spawnWithPipes(argv, 0, 0, 0);
  return pid ? 0 : 1;
}
