// A trigger handler whose behaviour is its file name (the tests link it under
// several names): yes, no, silent, echo, record, slow, never, noread, bigwrite.
// "record" writes its argv, environment and standard input to <path>.record.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

extern char **environ;

namespace{
  std::string readAll(){
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = read(0, buf, sizeof(buf))) > 0;){in.append(buf, (size_t)n);}
    return in;
  }

  void say(const std::string &text){
    if (write(1, text.data(), text.size()) != (ssize_t)text.size()){_exit(3);}
  }
}// namespace

int main(int, char **argv){
  std::string self = argv[0];
  std::string mode = self.substr(self.rfind('/') + 1);
  if (mode == "noread"){return 0;}
  if (mode == "slow" || mode == "never"){signal(SIGTERM, SIG_IGN);}
  if (mode == "bigwrite"){say(std::string(1 << 20, 'x'));}
  std::string in = readAll();
  if (mode == "yes"){say("yes");}
  if (mode == "no"){say("no");}
  if (mode == "echo"){say(in);}
  if (mode == "slow"){
    sleep(12);
    say("true");
  }
  if (mode == "never"){
    for (;;){pause();}
  }
  if (mode == "record"){
    std::string out;
    for (char **a = argv; *a; ++a){out += std::string("arg:") + *a + "\n";}
    for (char **e = environ; *e; ++e){out += std::string("env:") + *e + "\n";}
    out += "stdin:" + in;
    std::string tmp = self + ".record.tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f)){return 2;}
    if (rename(tmp.c_str(), (self + ".record").c_str())){return 2;}
    say("true");
  }
  return 0;
}
