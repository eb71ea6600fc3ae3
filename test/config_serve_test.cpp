/*
 * Starts the connector_serve program as a separate process and judges it by its printed lines, its
 * answers to clients and its exit status. The TCP and unix socket tests follow one path: wait for
 * the LISTENING line, take the bound address from it, send requests with curl, then stop the
 * process with SIGTERM and check the DONE line. The other two cover a start that fails and a
 * listener inherited from a Python parent.
 */
#include "test/support/py_peer.h"
#include "test/support/run_capture.h"
#include "test/support/running_program.h"
#include "test/support/util_fixtures.h"
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using TestSupport::RunningProgram;

namespace{
  const std::string connector = std::string(VORN_BIN_DIR) + "/test/connector_serve";

  std::vector<std::string> envFor(const VornTest::TempFolder &tmp){
    return {"PATH=/usr/bin:/bin", "VORN_CONTROL=1", "TMPDIR=" + tmp.path()};
  }

  /// The text after "LISTENING " once the connector printed it.
  std::string listeningOn(RunningProgram &p){
    if (!p.waitFor("LISTENING ", 10000)){return "";}
    std::string out = p.output();
    size_t at = out.find("LISTENING ") + 10;
    return out.substr(at, out.find('\n', at) - at);
  }

  /// Runs n curl clients at once; their bodies, one per line.
  std::string curlAtOnce(int n, const std::string &curlArgs){
    std::string cmd;
    // The ampersand puts each client in the background so they overlap, and the final wait keeps
    // the shell alive until the last body is written. curlArgs goes in unquoted, so the shell
    // splits it into several arguments.
    for (int i = 0; i < n; ++i){cmd += "curl -s --max-time 10 " + curlArgs + " & ";}
    cmd += "wait";
    return TestSupport::runProgram("/bin/sh", {"-c", cmd}, {"PATH=/usr/bin:/bin"}).out;
  }

  // Call this last, since it ends the process. Its ASSERT returns only from this helper, not from
  // the calling test.
  void expectStopsOnSigterm(RunningProgram &p, const std::string &bound){
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.waitExit(3000), 0) << p.output();
    EXPECT_NE(p.output().find("DONE true serverSocket=-1 boundAddress=" + bound), std::string::npos) << p.output();
  }
}// namespace

TEST(ConfigServe, ThreadsServeClientsAtOnceOverTcp){
  VornTest::TempFolder tmp;
  // Port 0 lets the kernel pick a free port, so the real one is known only from the LISTENING
  // line.
  RunningProgram p(connector, {"threads", "tcp", "-p", "0", "-i", "127.0.0.1"}, envFor(tmp));
  std::string bound = listeningOn(p);
  ASSERT_EQ(bound.compare(0, 10, "127.0.0.1:"), 0) << p.output();
  std::string url = "http://" + bound + "/";
  std::string bodies = curlAtOnce(4, url);
  EXPECT_EQ(VornTest::countOf(bodies, "served active="), 4u) << bodies;
  // At least one client was served while another one was.
  EXPECT_EQ(bodies.find("active=1\nserved active=1\nserved active=1\nserved active=1"), std::string::npos) << bodies;

  // A child started while serving holds neither the listener nor its old number.
  std::string child = curlAtOnce(1, url + "child");
  size_t nl = child.find('\n');
  ASSERT_EQ(child.compare(0, 16, "listener socket:"), 0) << child;
  // From a first line "listener socket:[77]" this keeps "socket:[77]". The search for it starts at
  // the newline, so the first line cannot match itself, and the size check in between rules out a
  // pass on an empty list.
  std::string listener = child.substr(9, nl - 9);
  EXPECT_GT(child.size(), nl + 1) << child;
  EXPECT_EQ(child.find(listener, nl), std::string::npos) << child;
  expectStopsOnSigterm(p, bound);
}

TEST(ConfigServe, EventLoopServesOneAfterAnotherOverUnixSocket){
  VornTest::TempFolder tmp;
  // "socket" wins over "port"/"interface", which are declared too.
  RunningProgram p(connector, {"loop", "unix", "-p", "0"}, envFor(tmp));
  std::string bound = listeningOn(p);
  ASSERT_FALSE(bound.empty()) << p.output();
  std::string path = tmp.path() + "/vorn/conn.sock";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::string bodies = curlAtOnce(3, "--unix-socket " + path + " http://x/");
  // The three clients start together, yet each must be served as the only active one.
  EXPECT_EQ(VornTest::countOf(bodies, "served active=1\n"), 3u) << bodies;
  expectStopsOnSigterm(p, bound);
}

TEST(ConfigServe, NoSocketRecordsReadStartFailure){
  VornTest::TempFolder tmp;
  // "port" without "interface" opens nothing.
  TestSupport::ProgramRun run = TestSupport::runProgram(connector, {"threads", "portonly", "-p", "0"}, envFor(tmp));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_NE(run.out.find("DONE false"), std::string::npos);
  EXPECT_NE(run.out.find("reason=READ_START_FAILURE"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("failed to open listening socket"), std::string::npos) << run.err;

  // A refused temporary folder opens no unix socket anywhere else.
  ASSERT_TRUE(VornTest::writeFile(tmp.at("vorn"), "not a folder"));
  // The folder that would hold conn.sock is now blocked by a regular file of that name, and the
  // listing below must show nothing beside it.
  run = TestSupport::runProgram(connector, {"loop", "unix"}, envFor(tmp));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_NE(run.out.find("reason=READ_START_FAILURE"), std::string::npos) << run.out;
  EXPECT_EQ(tmp.entries(), std::vector<std::string>({"vorn"}));
}

TEST(ConfigServe, InheritedListenerOnDescriptorZero){
  // Options that alone would open nothing: descriptor 0 is served first.
  TestSupport::PyPeer py("import socket, subprocess, signal\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                         "s.bind(('127.0.0.1', 0))\n"
                         "s.listen(5)\n"
                         "p = subprocess.Popen(['" + connector + "', 'loop', 'portonly'], stdin=s.fileno(),\n"
                         "                     stdout=subprocess.PIPE, env={'VORN_CONTROL': '1', 'PATH': '/usr/bin:/bin'})\n"
                         "print(p.stdout.readline().decode().strip(), flush=True)\n"
                         "c = socket.create_connection(s.getsockname(), timeout=10)\n"
                         "c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                         "data = b''\n"
                         "while True:\n"
                         "    d = c.recv(1000)\n"
                         "    if not d:\n"
                         "        break\n"
                         "    data += d\n"
                         "print(data.split(b'\\r\\n')[0].decode(), data.split(b'\\r\\n\\r\\n')[1].decode().strip(), flush=True)\n"
                         "p.send_signal(signal.SIGTERM)\n"
                         "print(p.stdout.read().decode().strip(), p.wait(timeout=5), flush=True)\n");
  EXPECT_EQ(py.line().compare(0, 20, "LISTENING 127.0.0.1:"), 0);
  EXPECT_EQ(py.line(), "HTTP/1.1 200 OK served active=1");
  std::string done = py.line();
  EXPECT_EQ(done.compare(0, 36, "DONE true serverSocket=-1 boundAddre"), 0) << done;
  // Python prints the rest of the output and then the exit code, so a final " 0" means a normal
  // exit; death by SIGTERM would show as -15.
  EXPECT_EQ(done.substr(done.size() - 2), " 0") << done;
}
