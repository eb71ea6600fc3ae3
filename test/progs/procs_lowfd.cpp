// Starts a child with stdin and stdout pipes while its own descriptors 0 to 2
// are closed. Exit code 0 when the pipe ends were numbered 3 or above, the
// low numbers were free again afterwards and the pipes carried the data.
#include "lib/procs.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static bool lowFree(){
  for (int fd = 0; fd < 3; ++fd){
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF){return false;}
  }
  return true;
}

int main(){
  close(0);
  close(1);
  close(2);
  int fdIn = -1, fdOut = -1;
  const char *argv[] = {"cat", 0};
  pid_t pid = Util::Procs::spawnWithPipes(argv, &fdIn, &fdOut, 0);
  if (!pid){return 10;}
  if (fdIn < 3 || fdOut < 3){return 11;}
  if (!lowFree()){return 12;}
  if (write(fdIn, "ping", 4) != 4){return 13;}
  close(fdIn);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fdOut, buf, sizeof(buf))) > 0 || (n == -1 && errno == EINTR)){
    if (n > 0){got.append(buf, (size_t)n);}
  }
  close(fdOut);
  while (Util::Procs::pollChild(pid)){usleep(1000);}
  return got == "ping" ? 0 : 14;
}
