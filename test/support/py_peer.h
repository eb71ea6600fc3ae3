/// \file py_peer.h
/// A python3 script run as a real network peer for tests: the script's
/// standard output is read line by line (it prints its port first, as a rule).
#pragma once
#include <cstdio>
#include <string>

namespace TestSupport{
  class PyPeer{
  public:
    /// Writes the script into a private temporary folder and starts it with
    /// the given interpreter (Debian's /usr/bin/python3 for its modules).
    explicit PyPeer(const std::string &script, const std::string &python = "python3");
    /// Waits for the script to end and removes its folder.
    ~PyPeer();
    /// Next output line without its newline; empty at end of output.
    std::string line();
    /// Exit status of the script (waits for it).
    int finish();
    /// The private temporary folder (for unix socket paths and the like).
    const std::string &dir() const{return folder;}

  private:
    std::string folder;
    FILE *out = nullptr;
    int status = -1;
  };
}// namespace TestSupport
