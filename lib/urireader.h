/// \file urireader.h
/// One stream of bytes from a local file, standard input, a descriptor, an
/// http(s) object or an S3 object ("s3+http", "s3+https"), and the signing
/// of S3 requests.
#pragma once
#include "downloader.h"
#include "url.h"
#include "util.h"
#include <cstdint>
#include <string>

namespace HTTP{

  /// The plain http(s) URL behind an S3 URL (protocol "s3+..."), without
  /// credentials. With a method, the request is signed (Signature Version 2)
  /// by putting "Date" and "Authorization" into dl's extra headers. Other
  /// URLs come back unchanged and nothing is signed.
  URL s3SignedUrl(const URL &url, const std::string &method, Downloader &dl);
  /// As above, signed at the given date text.
  URL s3SignedUrl(const URL &url, const std::string &method, Downloader &dl, const std::string &date);
  /// The Version 2 resource of an S3 URL: the path as the request line sends
  /// it, then the sub-resources of the query, sorted and unescaped.
  std::string s3Resource(const URL &url);

  /// Local files that exist, standard input and the http(s) and S3 protocols.
  bool isOpenableUrl(const URL &url);

  class URIReader : public Util::DataCallback{
  public:
    URIReader();
    explicit URIReader(const URL &uri);
    explicit URIReader(const std::string &reluri);
    ~URIReader();
    URIReader(const URIReader &) = delete;
    URIReader &operator=(const URIReader &) = delete;

    /// Local files are mapped whole: an empty file cannot be opened, and a
    /// file that another process cuts short while mapped raises SIGBUS.
    bool openUrl(const URL &uri);
    /// Resolved against the last opened URI (the working directory at first).
    bool openUrl(const std::string &reluri);
    /// Reads from fd, which the reader takes over.
    bool openFd(int fd);
    void closeSource();

    /// Delivers data to cb; the bytes delivered (0 at the end or on error).
    size_t readSome(size_t wanted, Util::DataCallback &cb);
    /// Points out at up to wanted bytes kept in the reader; their count.
    size_t readSome(char *&out, size_t &len, size_t wanted);
    bool readExact(char *&out, size_t wanted);
    void readEverything(Util::DataCallback &cb);
    void readEverything(char *&out, size_t &len);
    void readEverything(Util::ResizeablePointer &out);

    bool seekTo(size_t offset);
    bool isSeekable() const;
    bool isEOF() const;
    explicit operator bool() const{return !isEOF();}

    size_t getSize() const{return totalSize;}
    size_t getPosition() const{return position;}
    const URL &getURI() const{return givenUri;}
    std::string getHost() const;
    std::string getBinHost() const;
    void disableLineSplitting();

    void onData(const char *data, size_t len) override;
    size_t getDataCallbackPos() const override;

    std::string userAgentOverride;
    /// Carries the http requests; its connection also carries streams.
    Downloader downloader;

  private:
    enum Source{SRC_NONE = 0, SRC_FILE = 1, SRC_STREAM = 2, SRC_HTTP = 3};
    void initState();
    /// The connection in use (the downloader's getSocket is not const).
    Socket::Connection &conn() const{return const_cast<Downloader &>(downloader).getSocket();}
    bool openFile(const URL &uri);
    bool openStream(int in, const URL &uri);
    bool openHttp();
    /// The URL to sign: the given one with the credentials in use.
    URL signingUrl() const;
    void sign(const std::string &method);
    bool beginGet();
    size_t readHttp(Util::DataCallback &cb);
    size_t readStream(size_t wanted, Util::DataCallback &cb);
    /// Waits up to 50 ms for the connection to have bytes.
    void awaitData();
    void dropError();

    URL currentUri;
    size_t totalSize;
    size_t position;
    size_t bufferOffset;
    int fd;
    char *mapping;
    URL givenUri;
    bool rangesSupported;
    Util::ResizeablePointer ownBuffer;
    Source sourceType;
    std::string s3Key, s3Secret;  ///< credentials of an S3 source, never in a URL we hand out
    uint64_t delivered;            ///< body bytes given to sinks since this GET began
    bool failed;                   ///< the transfer ended without success
  };

}// namespace HTTP
