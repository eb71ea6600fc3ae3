// Stand-in for the log-handling program, started by the redirection tests
// from the test folder. Reports the VORN_CONTROL it was given, then echoes
// every line it receives on standard output (the original standard error),
// or, with LOGSTANDIN_PARSE set, prints them through the log-line printer.
// A received line ending in "|quit-now" makes it exit at once. Given a
// command (as external writers are started), it runs that in its place.
#include "lib/util.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv){
  if (argc > 1){
    execv(argv[1], argv + 1);
    perror("log-stand-in exec");
    return 127;
  }
  const char *control = getenv("VORN_CONTROL");
  printf("log-stand-in VORN_CONTROL=%s\n", control ? control : "(unset)");
  fflush(stdout);
  if (getenv("LOGSTANDIN_PARSE")){
    Util::logParser(0, 1, false);
    return 0;
  }
  char *line = 0;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) > 0){
    printf("log-stand-in got: %s%s", line, line[n - 1] == '\n' ? "" : "\n");
    fflush(stdout);
    if (strstr(line, "|quit-now\n")){break;}
  }
  free(line);
  return 0;
}
