/// \file object_store.h
/// A Python object server for reader and writer tests: an S3 stand-in that
/// recomputes every request's Version 2 signature (403 on a mismatch) and
/// stores what is PUT, plus plain objects with ranges, a HEAD refused with
/// 405, a GET answered 404, a drop mid-body, a GET that always fails and a
/// HEAD announcing 5 GiB; a PUT to "/silent..." is never answered; "/_obj" +
/// path gives what was PUT there. It listens on 127.0.0.1 and records each request's
/// line and Range; "/_log" returns and clears them.
#pragma once
#include "test/support/py_peer.h"
#include <memory>
#include <string>

namespace TestSupport{
  class ObjectStore{
  public:
    ObjectStore();
    ~ObjectStore();
    /// "http://127.0.0.1:port" + path.
    std::string url(const std::string &path) const;
    /// "s3+http://key:secret@127.0.0.1:port/s3" + path.
    std::string s3Url(const std::string &path) const;
    /// One line per request since the last call: "<METHOD> <target> <Range>".
    std::string takeLog();
    /// The bytes of an object of size n.
    static std::string objectBytes(size_t n);
    static const char *const key, *const secret;
    int port = 0;

  private:
    std::unique_ptr<PyPeer> peer;
  };
}// namespace TestSupport
