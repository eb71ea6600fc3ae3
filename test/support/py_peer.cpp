#include "test/support/py_peer.h"
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace TestSupport{
  PyPeer::PyPeer(const std::string &script, const std::string &python){
    char tmpl[] = "/tmp/vorn_pypeer_XXXXXX";
    if (!mkdtemp(tmpl)){return;}
    folder = tmpl;
    std::ofstream(folder + "/peer.py") << script;
    std::string cmd = "exec " + python + " -u " + folder + "/peer.py";
    out = popen(cmd.c_str(), "r");
  }

  PyPeer::~PyPeer(){
    finish();
    if (folder.size()){
      std::string cmd = "rm -rf " + folder;
      if (system(cmd.c_str())){}
    }
  }

  std::string PyPeer::line(){
    if (!out){return "";}
    char buf[4096];
    if (!fgets(buf, sizeof(buf), out)){return "";}
    std::string l(buf);
    while (l.size() && (l.back() == '\n' || l.back() == '\r')){l.pop_back();}
    return l;
  }

  int PyPeer::finish(){
    if (out){
      status = pclose(out);
      out = nullptr;
    }
    return status;
  }
}// namespace TestSupport
