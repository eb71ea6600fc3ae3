#include "test/support/test_pki.h"
#include <cstdio>
#include <cstdlib>

namespace TestSupport{
  namespace{
    const std::string ecKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  }

  TestPki::TestPki(){
    good = makeAuthority("caA") && makeAuthority("caB") && makeLeaf("srvA", "caA") && makeLeaf("srvB", "caB") &&
           run("openssl req -x509 " + ecKey + " -keyout '" + dir.at("self.key") + "' -out '" + dir.at("self.pem") +
               "' -days 2 -subj /CN=peer");
  }

  bool TestPki::run(const std::string &command){
    std::string full = command + " >/dev/null 2>&1";
    if (system(full.c_str()) == 0){return true;}
    why = "failed: " + command;
    return false;
  }

  bool TestPki::makeAuthority(const std::string &name){
    return run("openssl req -x509 " + ecKey + " -keyout '" + dir.at(name + ".key") + "' -out '" + dir.at(name + ".pem") +
               "' -days 2 -subj '/CN=Test authority " + name +
               "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  bool TestPki::makeLeaf(const std::string &name, const std::string &ca){
    std::string ext = dir.at(name + ".ext");
    if (!VornTest::writeFile(ext, "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")){return false;}
    return run("openssl req " + ecKey + " -keyout '" + dir.at(name + ".key") + "' -out '" + dir.at(name + ".csr") +
               "' -subj /CN=localhost") &&
           run("openssl x509 -req -in '" + dir.at(name + ".csr") + "' -CA '" + dir.at(ca + ".pem") + "' -CAkey '" +
               dir.at(ca + ".key") + "' -set_serial 7 -days 2 -out '" + dir.at(name + ".pem") + "' -extfile '" + ext + "'");
  }

  std::string opensslFingerprint(const std::string &certPath){
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + certPath + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p){return "";}
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof(buf), p)){out += buf;}
    pclose(p);
    size_t eq = out.find('=');
    if (eq == std::string::npos){return "";}
    out.erase(0, eq + 1);
    while (out.size() && (out.back() == '\n' || out.back() == '\r')){out.pop_back();}
    return out;
  }
}// namespace TestSupport
