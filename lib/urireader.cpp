/*
 * Gives files, streams and HTTP objects one reading interface. An open call closes the old source,
 * picks a source type and prepares either a file mapping or the downloader's connection; readSome
 * then pushes bytes into a callback. The reader is itself such a callback: its pointer-returning
 * reads collect into ownBuffer, where bufferOffset separates bytes handed out from unread ones.
 * For files position moves with each read, but for HTTP it stays where the current GET began and
 * delivered counts from there. A read of 0 bytes may just mean "nothing yet", so loops ask isEOF.
 */
#include "urireader.h"
#include "defines.h"
#include "timing.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace{
  // Also the largest size_t, so a real length cannot exceed it.
  const size_t UNKNOWN = (size_t)-1;
  /// The own buffer is grown in advance to at most this much.
  const size_t PREALLOC_MAX = 64ull * 1024 * 1024;
  // Upper bound per step for files and streams; HTTP steps deliver what has arrived, whatever was
  // asked.
  const size_t SINK_STEP = 1024 * 1024;
  const size_t OWN_STEP = 10046;

  std::string logUrl(const HTTP::URL &u){return Util::logSafe(u.getLogUrl());}

  bool isLocal(const HTTP::URL &u){return u.protocol.empty() || u.protocol == "file";}
  bool isStdin(const HTTP::URL &u){return isLocal(u) && (u.path.empty() || u.path == "-");}
  bool isS3(const HTTP::URL &u){return u.protocol == "s3+http" || u.protocol == "s3+https";}
  bool isHttp(const HTTP::URL &u){return u.protocol == "http" || u.protocol == "https";}

  /// A 64-bit decimal of digits only; UNKNOWN otherwise.
  size_t parseLength(const std::string &text){
    // The largest 64-bit number, 18446744073709551615, has 20 digits.
    if (text.empty() || text.size() > 20){return UNKNOWN;}
    uint64_t v = 0;
    for (char c : text){
      if (c < '0' || c > '9'){return UNKNOWN;}
      unsigned d = (unsigned)(c - '0');
      // Tested before multiplying, which would wrap. For ...1616 the last digit gives (UINT64_MAX
      // - 6) / 10 = 1844674407370955160, less than the 1844674407370955161 read so far, so the
      // text is refused.
      if (v > (UINT64_MAX - d) / 10){return UNKNOWN;}
      v = v * 10 + d;
    }
    return (size_t)v;
  }
}// namespace

namespace HTTP{

  // Local paths are looked up on disk; for remote URLs the protocol alone decides, and no request
  // is made.
  bool isOpenableUrl(const URL &url){
    if (isLocal(url)){
      if (isStdin(url)){return true;}
      struct stat st;
      return stat(url.getFilePath().c_str(), &st) == 0;
    }
    return isHttp(url) || isS3(url);
  }

  URIReader::URIReader(){initState();}
  URIReader::URIReader(const URL &uri){
    initState();
    openUrl(uri);
  }
  URIReader::URIReader(const std::string &reluri){
    initState();
    openUrl(reluri);
  }
  URIReader::~URIReader(){closeSource();}

  // Must run before the first open: closeSource, called there, relies on mapping and fd to tell
  // whether there is something to release.
  void URIReader::initState(){
    currentUri = cwdFileUrl();
    givenUri = currentUri;
    totalSize = UNKNOWN;
    position = 0;
    bufferOffset = 0;
    fd = -1;
    mapping = nullptr;
    rangesSupported = false;
    sourceType = SRC_NONE;
    delivered = 0;
    failed = false;
  }

  bool URIReader::openUrl(const std::string &reluri){
    URL target = givenUri.link(reluri);
    // Judged by the URI that was asked for, not by where redirects led. The old source is closed
    // as well, so a caller that ignores the result does not go on reading it.
    if (!isLocal(givenUri) && isLocal(target)){
      // A link from a remote document must not reach local files or stdin.
      closeSource();
      FAIL_MSG("Link '%s' from remote '%s' names a local source", HTTP::logText(reluri).c_str(),
               logUrl(givenUri).c_str());
      return false;
    }
    return openUrl(target);
  }

  bool URIReader::openUrl(const URL &uri){
    // Comes first because it also clears the S3 credentials that are set further down.
    closeSource();
    currentUri = uri;
    givenUri = uri;
    if (isStdin(uri)){
      // A duplicate, so that closing the source leaves our standard input.
      int in = fcntl(0, F_DUPFD_CLOEXEC, 3);
      if (in < 0){
        FAIL_MSG("Could not open '%s': %s", logUrl(uri).c_str(), strerror(errno));
        return false;
      }
      return openStream(in, uri);
    }
    if (isLocal(uri)){return openFile(uri);}
    if (isS3(uri)){
      s3Key = uri.user;
      s3Secret = uri.pass;
      // The pair is replaced as a whole: a URL with just one half takes both from the environment,
      // so halves of different accounts are not mixed.
      if (s3Key.empty() || s3Secret.empty()){
        const char *key = getenv("S3_ACCESS_KEY_ID");
        const char *secret = getenv("S3_SECRET_ACCESS_KEY");
        if (!key){
          FAIL_MSG("error s3 uri without credentials. Consider setting S3_ACCESS_KEY_ID env var");
          return false;
        }
        if (!secret){
          FAIL_MSG("error s3 uri without credentials. Consider setting S3_SECRET_ACCESS_KEY env var");
          return false;
        }
        s3Key = key;
        s3Secret = secret;
      }
      // Requests go to the plain http(s) form; givenUri keeps the S3 form, from which signingUrl
      // builds what is signed.
      currentUri = s3SignedUrl(signingUrl(), "", downloader);
      return openHttp();
    }
    if (isHttp(uri)){return openHttp();}
    FAIL_MSG("URI type not implemented: %s", logUrl(uri).c_str());
    return false;
  }

  bool URIReader::openFile(const URL &uri){
    std::string path = uri.getFilePath();
    std::string shown = Util::logSafe(path);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0){
      FAIL_MSG("Opening file '%s' failed: %s", shown.c_str(), strerror(errno));
      return false;
    }
    struct stat st;
    if (fstat(fd, &st)){
      FAIL_MSG("Checking size of '%s' failed: %s", shown.c_str(), strerror(errno));
      closeSource();
      return false;
    }
    // Set before mapping, since closeSource needs the same length to unmap.
    totalSize = (size_t)st.st_size;
    void *m = mmap(0, totalSize, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED){
      FAIL_MSG("Memory-mapping file '%s' failed: %s", shown.c_str(), strerror(errno));
      // The mapping is still null here, so this just closes the descriptor.
      closeSource();
      return false;
    }
    mapping = (char *)m;
    // Set last: after a failure the type stays SRC_NONE, which isEOF reports as the end.
    sourceType = SRC_FILE;
    return true;
  }

  bool URIReader::openStream(int in, const URL &uri){
    Socket::Connection &c = downloader.getSocket();
    // Only the reading side is given. Streams share the downloader's connection, so the buffering
    // in Received() serves them too.
    c.open(-1, in);
    if (!c.connected()){
      FAIL_MSG("Could not open '%s': %s", logUrl(uri).c_str(), c.getError().c_str());
      return false;
    }
    sourceType = SRC_STREAM;
    totalSize = UNKNOWN;
    return true;
  }

  bool URIReader::openFd(int in){
    closeSource();
    currentUri = URL("file://-");
    givenUri = currentUri;
    Socket::Connection &c = downloader.getSocket();
    c.open(-1, in);
    sourceType = SRC_STREAM;
    totalSize = UNKNOWN;
    return true;
  }

  // Credentials may have come from the environment, in which case givenUri does not hold them.
  URL URIReader::signingUrl() const{
    if (!isS3(givenUri)){return givenUri;}
    URL u(givenUri);
    u.user = s3Key;
    u.pass = s3Secret;
    return u;
  }

  // Called for the headers it leaves in the downloader; the returned URL is not needed.
  void URIReader::sign(const std::string &method){s3SignedUrl(signingUrl(), method, downloader);}

  // Part of an error answer can sit in the socket, in the received data or in ownBuffer, so all
  // three are emptied before anyone takes it for content.
  void URIReader::dropError(){
    Socket::Connection &c = downloader.getSocket();
    c.close();
    c.Received().clear();
    ownBuffer.truncate(0);
    bufferOffset = 0;
  }

  // A HEAD learns size and range support, then a GET starts the body. A failed HEAD is not fatal:
  // the GET is still tried, without ranges and with unknown size.
  bool URIReader::openHttp(){
    sourceType = SRC_HTTP;
    downloader.dropHeaders();
    // The method is part of what is signed, so HEAD and GET each need their own signature. Old
    // headers are dropped first, or they would go out again.
    sign("HEAD");
    if (!userAgentOverride.empty()){downloader.putHeader("User-Agent", userAgentOverride);}
    Socket::Connection &c = downloader.getSocket();
    if (downloader.fetchHead(currentUri, 6) && downloader.succeeded()){
      rangesSupported = !downloader.responseHeader("Accept-Ranges").empty();
      totalSize = parseLength(downloader.responseHeader("Content-Length"));
      // A stated length of 0 is not believed: the size becomes unknown and the GET has to use a
      // new connection.
      if (totalSize == 0){
        totalSize = UNKNOWN;
        c.close();
      }
      // The server is about to end this connection, so the GET must not reuse it.
      if (downloader.responseHeader("Connection") == "close"){c.close();}
      // The address after redirects, so that the GET and later range requests go straight there.
      currentUri = downloader.currentLink();
    }else{
      FAIL_MSG("Error getting URI info for '%s': %u %s", logUrl(currentUri).c_str(), downloader.statusNumber(),
               HTTP::logText(downloader.reasonText()).c_str());
      dropError();
      rangesSupported = false;
      totalSize = UNKNOWN;
    }
    sign("GET");
    beginGet();
    // The connection decides, not the result of beginGet.
    if (c.connected()){return true;}
    FAIL_MSG("Could not open '%s': %s", logUrl(currentUri).c_str(), HTTP::logText(downloader.reasonText()).c_str());
    sourceType = SRC_NONE;
    return false;
  }

  bool URIReader::beginGet(){
    // Counting restarts with each GET, since position already holds the offset where it begins.
    delivered = 0;
    failed = false;
    if (rangesSupported){
      MEDIUM_MSG("URI get with range request: %s, totalsize: %zu", logUrl(currentUri).c_str(), totalSize);
      if (downloader.beginRangeFetch(currentUri, position, 0)){return true;}
      FAIL_MSG("error loading url: %s", logUrl(currentUri).c_str());
      return false;
    }
    MEDIUM_MSG("URI get without range request: %s, totalsize: %zu", logUrl(currentUri).c_str(), totalSize);
    // Starts at byte 0. That fits position, because seekTo refuses sources without ranges.
    return downloader.beginFetch(currentUri, 6, "GET");
  }

  void URIReader::closeSource(){
    position = 0;
    ownBuffer.truncate(0);
    bufferOffset = 0;
    downloader.reset();
    if (mapping){
      // Needs the mapped length, so totalSize is cleared afterwards.
      munmap(mapping, totalSize);
      mapping = nullptr;
      totalSize = 0;
    }
    if (fd != -1){
      ::close(fd);
      fd = -1;
    }
    sourceType = SRC_NONE;
    rangesSupported = false;
    s3Key.clear();
    s3Secret.clear();
    delivered = 0;
    failed = false;
  }

  bool URIReader::isEOF() const{
    // An HTTP step can deliver more than was wanted, which leaves bytes here after the transfer is
    // over; the end is reported once they are handed out.
    bool unread = bufferOffset < ownBuffer.size();
    switch (sourceType){
    case SRC_FILE: return position >= totalSize;
    case SRC_STREAM:{
      Socket::Connection &c = conn();
      // A closed connection may still hold received bytes, and those come first.
      return !c.connected() && !c.Received().bytes(1);
    }
    case SRC_HTTP:{
      if (failed){return !unread;}
      Socket::Connection &c = conn();
      // Without ranges a lost transfer cannot be resumed, so a closed and drained connection is
      // the end.
      if (!c.connected() && !c.Received().bytes(1) && !isSeekable()){return !unread;}
      // With a known size a dropped connection is not yet the end, as the fetch may resume. The
      // position test matters after a seek: offset 1000 in an object of 1000 bytes is the end at
      // once.
      if ((totalSize == UNKNOWN || position < totalSize) && !downloader.completed() &&
          (totalSize != UNKNOWN || c.connected())){
        return false;
      }
      return !unread;
    }
    default: return true;
    }
  }

  bool URIReader::isSeekable() const{
    return sourceType == SRC_FILE || (sourceType == SRC_HTTP && rangesSupported && totalSize != UNKNOWN);
  }

  size_t URIReader::readSome(size_t wanted, Util::DataCallback &cb){
    // Also guards the subtraction below: after a seek to 120 in a file of 100 bytes this returns 0
    // instead of wrapping around.
    if (isEOF()){return 0;}
    if (sourceType == SRC_FILE){
      size_t n = std::min(wanted, totalSize - position);
      // The callback gets a pointer straight into the mapping, valid until the source is closed.
      cb.onData(mapping + position, n);
      position += n;
      return n;
    }
    if (sourceType == SRC_HTTP){return readHttp(cb);}
    return readStream(wanted, cb);
  }

  // Runs one step of the transfer. After a seek to 1000 and 300 delivered bytes, a resumed request
  // would start at 1300.
  size_t URIReader::readHttp(Util::DataCallback &cb){
    uint64_t before = delivered;
    // The resume position is absolute: where this GET started plus what it delivered.
    PositionCallback pos = [this](){return (size_t)(position + delivered);};
    SinkCallback sink = [this, &cb](const char *d, size_t n){
      // The body of an error answer is never content.
      if (downloader.statusNumber() >= 400){return;}
      delivered += n;
      cb.onData(d, n);
    };
    // False means the transfer is still going on, so a return of 0 here is not the end.
    if (!downloader.stepFetch(pos, sink)){return (size_t)(delivered - before);}
    if (!downloader.completed()){failed = true;}
    if (downloader.statusNumber() >= 400){
      WARN_MSG("Received error response code %u (%s)", downloader.statusNumber(),
               HTTP::logText(downloader.reasonText()).c_str());
      // Also discards bytes the caller has not read yet; with failed set, isEOF then reports the
      // end.
      dropError();
      failed = true;
      return 0;
    }
    return (size_t)(delivered - before);
  }

  size_t URIReader::readStream(size_t wanted, Util::DataCallback &cb){
    Socket::Connection &c = downloader.getSocket();
    // Counts are 32 bits wide here; a larger request is clamped and the caller's loop fetches the
    // rest.
    uint32_t count = (uint32_t)std::min<size_t>(wanted, UINT32_MAX);
    size_t n = c.Received().bytes(count);
    // The socket is read just when nothing is buffered, so received data is handed out without
    // waiting.
    if (!n && c.connected()){
      c.spool();
      n = c.Received().bytes(count);
    }
    if (!n){
      // Keeps the loops around this from spinning; awaitData does nothing for streams.
      Util::napMs(50);
      return 0;
    }
    Util::ResizeablePointer tmp;
    c.Received().remove(tmp, n);
    cb.onData(tmp, tmp.size());
    return tmp.size();
  }

  void URIReader::awaitData(){
    if (sourceType != SRC_HTTP){return;}
    int sock = downloader.getSocket().getReadSocket();
    // No socket to wait on: return at once and let the next step deal with it.
    if (sock < 0){return;}
    pollfd p{sock, POLLIN, 0};
    poll(&p, 1, 50);
  }

  // Blocks until wanted bytes are there or the source ends. The pointer lasts until the next read,
  // seek or close, since the buffer may then move or be refilled.
  size_t URIReader::readSome(char *&out, size_t &len, size_t wanted){
    if (ownBuffer.size() && bufferOffset >= ownBuffer.size()){
      ownBuffer.truncate(0);
      bufferOffset = 0;
    }
    // Unread bytes are kept and just the gap is fetched: with 10 bytes held, offset 4 and 8
    // wanted, it asks for 2. completed() is tested as well because isEOF stays false while HTTP
    // bytes are unread.
    while (ownBuffer.size() < bufferOffset + wanted && !isEOF() &&
           !(sourceType == SRC_HTTP && downloader.completed())){
      if (!readSome(bufferOffset + wanted - ownBuffer.size(), *this)){awaitData();}
    }
    out = (char *)ownBuffer + bufferOffset;
    len = std::min(wanted, ownBuffer.size() - bufferOffset);
    bufferOffset += len;
    return len;
  }

  bool URIReader::readExact(char *&out, size_t wanted){
    size_t len = 0;
    // Asking for 0 bytes gives false. After a short read out still points at what came, and those
    // bytes count as consumed.
    return readSome(out, len, wanted) == wanted && wanted;
  }

  void URIReader::readEverything(Util::DataCallback &cb){
    while (!isEOF()){
      if (!readSome(SINK_STEP, cb)){
        // Streams are not listed because readStream has already slept.
        if (sourceType == SRC_HTTP){
          awaitData();
        }else if (sourceType == SRC_FILE){
          Util::napMs(50);
        }
      }
    }
  }

  void URIReader::readEverything(char *&out, size_t &len){
    // Capped, so that a huge announced length cannot claim that much memory before data arrives;
    // the buffer grows past the cap as needed.
    if (totalSize != UNKNOWN){ownBuffer.allocate(std::min(totalSize, PREALLOC_MAX));}
    while (!isEOF()){
      if (!readSome(OWN_STEP, *this) && sourceType == SRC_HTTP){awaitData();}
      // Marks everything as read; otherwise isEOF would stay false for a finished HTTP transfer
      // and the loop would not end.
      bufferOffset = ownBuffer.size();
    }
    // Starts at the front of the buffer, so bytes kept from earlier reads are included.
    out = (char *)ownBuffer;
    len = ownBuffer.size();
  }

  void URIReader::readEverything(Util::ResizeablePointer &out){
    char *p;
    size_t len;
    readEverything(p, len);
    // Hands the data over without copying. The reader gets the caller's old contents in exchange,
    // and the offset below marks them as read, so they are not delivered.
    out.swap(ownBuffer);
    bufferOffset = ownBuffer.size();
  }

  bool URIReader::seekTo(size_t offset){
    if (!isSeekable()){return false;}
    ownBuffer.truncate(0);
    bufferOffset = 0;
    if (sourceType == SRC_FILE){
      // An offset past the end is accepted; reads then return 0.
      position = offset;
      return true;
    }
    downloader.reset();
    // Must precede beginGet, which uses it as the start of the range. The request is signed again
    // because the signature covers its date.
    position = offset;
    sign("GET");
    if (beginGet()){return true;}
    FAIL_MSG("Error making range request");
    return false;
  }

  std::string URIReader::getHost() const{
    if (sourceType == SRC_FILE){return "";}
    return conn().getHost();
  }

  std::string URIReader::getBinHost() const{
    if (sourceType == SRC_FILE){return std::string(16, '\0');}
    return conn().getBinHost();
  }

  void URIReader::disableLineSplitting(){downloader.getSocket().Received().splitter.clear();}

  // Where the reader's own calls of readSome(..., *this) end up; appending may move the buffer.
  void URIReader::onData(const char *data, size_t len){ownBuffer.append(data, len);}
  size_t URIReader::getDataCallbackPos() const{return ownBuffer.size();}

}// namespace HTTP
