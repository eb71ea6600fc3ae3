/*
 * Holds general helpers: a growable byte buffer, directory creation and atomic file writing,
 * random data, text and command line splitting, video sizes and the handling of log lines. An
 * atomic write runs from makeParentDirs through createTempAt and fillTempFile to a rename in the
 * same folder. For logging, spawnLogUtility points standard error at a child program, and
 * relayChildOutput turns raw output into lines with the same '|' fields. logParser feeds such
 * lines to a LogLinePrinter, which gathers them in a ResizeablePointer, has splitLogLine cut them
 * in place and then prints the fields.
 */
#include "util.h"
#include "url.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Util{
  // ---- Growable byte buffer ----

  namespace{
    /// Allocation requests are 32-bit: no buffer grows to 4 GiB or more.
    const size_t BUFFER_BOUND = size_t(1) << 32;
  }// namespace

  ResizeablePointer::ResizeablePointer() : ptr(0), used(0), allocated(0), external(false){}

  // Borrowed memory counts as full from the start, so growing it ends at the refusal in
  // allocateKeeping. The destructor leaves the block to its owner.
  ResizeablePointer::ResizeablePointer(void *address, size_t len)
      : ptr(address), used(len), allocated(len), external(true){}

  // The copy starts empty and owns its memory, even when rhs only borrows its block. If the append
  // fails, the copy stays empty.
  ResizeablePointer::ResizeablePointer(const ResizeablePointer &rhs) : ResizeablePointer(){
    append(rhs.ptr, rhs.used);
  }

  ResizeablePointer &ResizeablePointer::operator=(const ResizeablePointer &rhs){
    if (this == &rhs){return *this;}
    // The old block is kept for reuse. When the append fails, the former contents are already gone
    // and the buffer is left empty.
    truncate(0);
    append(rhs.ptr, rhs.used);
    return *this;
  }

  ResizeablePointer::~ResizeablePointer(){
    if (!external && ptr){free(ptr);}
    ptr = 0;
    used = 0;
    allocated = 0;
    external = false;
  }

  bool ResizeablePointer::allocate(size_t len){
    const void *none = 0;
    return allocateKeeping(len, none);
  }

  // Makes room for len bytes and keeps the contents. src is a reference because it may point into
  // this buffer: if realloc moves the block, src is moved by the same distance. On false, the
  // block, its sizes and src are unchanged.
  bool ResizeablePointer::allocateKeeping(size_t len, const void *&src){
    if (len <= allocated){return true;}
    // Refused before the heap is asked; an overflowing total arrives here as
    // SIZE_MAX.
    if (len >= BUFFER_BOUND){
      FAIL_MSG("Could not allocate %zu bytes of memory", len);
      return false;
    }
    if (external){
      FAIL_MSG("Attempt to resize read-only pointer, ignored");
      return false;
    }
    // The result gets its own variable because a failed realloc leaves the old block alive, and
    // ptr must still own it.
    void *grown = realloc(ptr, len);
    if (!grown){
      FAIL_MSG("Could not allocate %zu bytes of memory", len);
      return false;
    }
    // A source inside the old block must follow the bytes to their new place.
    uintptr_t from = (uintptr_t)src, start = (uintptr_t)ptr;
    if (src && ptr && from >= start && from < start + allocated){src = (char *)grown + (from - start);}
    ptr = grown;
    allocated = len;
    return true;
  }

  bool ResizeablePointer::growBy(size_t extra, const void *&src){
    // The sum is capped instead of wrapping: with used at 10, an extra of SIZE_MAX - 5 would come
    // out as 4 and pass as a tiny request.
    return allocateKeeping(extra > SIZE_MAX - used ? SIZE_MAX : used + extra, src);
  }

  bool ResizeablePointer::append(const void *source, size_t len){
    // A null source means the caller has already written len bytes behind the used part, so only
    // the count moves. It must fit the space allocated before; nothing is grown here.
    if (!source){
      if (len <= allocated - used){
        used += len;
        return true;
      }
      FAIL_MSG("Pointer write went beyond allocated size! Memory corruption likely.");
      printBacktrace();
      return false;
    }
    if (!growBy(len, source)){return false;}
    // memmove copes with a source that lies in this same buffer. With len 0 it is skipped, as ptr
    // may still be null.
    if (len){memmove((char *)ptr + used, source, len);}
    used += len;
    return true;
  }

  bool ResizeablePointer::append(const std::string &str){return append(str.data(), str.size());}

  bool ResizeablePointer::append(std::string_view view){return append(view.data(), view.size());}

  // A null text counts as nothing to add and succeeds; it must not reach strlen, nor the null
  // source case of the other append.
  bool ResizeablePointer::append(const char *text){return text ? append(text, strlen(text)) : true;}

  bool ResizeablePointer::appendZeros(size_t count){
    const void *none = 0;
    if (!growBy(count, none)){return false;}
    if (count){memset((char *)ptr + used, 0, count);}
    used += count;
    return true;
  }

  bool ResizeablePointer::assign(const void *source, size_t len){
    // Unlike append, a null source here does not stand for bytes already written. It is accepted
    // with length 0, which empties the buffer.
    if (!source && len){
      FAIL_MSG("Cannot assign %zu bytes from a null pointer", len);
      return false;
    }
    if (!allocateKeeping(len, source)){return false;}
    // The source may be a slice of this buffer, so its bytes can slide to the front over
    // themselves.
    if (len){memmove(ptr, source, len);}
    used = len;
    return true;
  }

  bool ResizeablePointer::assign(const std::string &str){return assign(str.data(), str.size());}

  void ResizeablePointer::truncate(size_t newSize){
    // Shrinks the used part but keeps the memory; a larger size is ignored, so no unwritten bytes
    // become part of the contents.
    if (newSize < used){used = newSize;}
  }

  void ResizeablePointer::shift(size_t count){
    // Drops bytes from the front: with 10 used, a shift by 4 moves the last 6 to the start. A
    // count of used or more empties the buffer.
    if (count < used){
      memmove(ptr, (char *)ptr + count, used - count);
      used -= count;
    }else{
      used = 0;
    }
  }

  void ResizeablePointer::swap(ResizeablePointer &rhs){
    std::swap(ptr, rhs.ptr);
    std::swap(used, rhs.used);
    std::swap(allocated, rhs.allocated);
    std::swap(external, rhs.external);
  }

  bool ResizeablePointer::operator==(const ResizeablePointer &rhs) const{
    // Two empty buffers are equal without a look at their pointers, which may be null.
    return used == rhs.used && (!used || !memcmp(ptr, rhs.ptr, used));
  }

  bool ResizeablePointer::operator<(const ResizeablePointer &rhs) const{
    // Length decides before content, so "b" sorts before "aa". This is a consistent order for
    // sorted containers, not an alphabetical one.
    if (used != rhs.used){return used < rhs.used;}
    return used && memcmp(ptr, rhs.ptr, used) < 0;
  }

  // ---- Data sinks ----

  void DataCallback::onData(const char *, size_t len){INFO_MSG("default callback, size: %zu", len);}

  size_t DataCallback::getDataCallbackPos() const{return 0;}

  DataCallback defaultDataCallback;

  // ---- Files and directories ----

  bool isDirectory(const std::string &path){
    struct stat st;
    // stat follows links, so a link to a directory counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  /// Runs of "/" become one and a trailing "/" goes, so that every prefix cut
  /// at a "/" names a real parent ("/" itself stays).
  static std::string cleanSlashes(const std::string &path){
    std::string out;
    out.reserve(path.size());
    for (char c : path){
      if (c == '/' && !out.empty() && out.back() == '/'){continue;}
      out += c;
    }
    while (out.size() > 1 && out.back() == '/'){out.pop_back();}
    return out;
  }

  static bool failCreate(const std::string &dir, int err){
    FAIL_MSG("Could not create %s: %s", logSafe(dir).c_str(), strerror(err));
    return false;
  }

  /// An existing entry counts when it is a directory, whoever made it.
  static bool existingDirectory(const std::string &dir){
    if (isDirectory(dir)){return true;}
    FAIL_MSG("Not a directory: %s", logSafe(dir).c_str());
    return false;
  }

  static bool makeCleanDirs(const std::string &dir, bool quiet){
    // The empty text is what remains of "/x" when it is cut at its slash, so it stands for the
    // root, which needs no creation.
    if (dir.empty()){return true;}
    if (mkdir(dir.c_str(), 0755) == 0){
      if (quiet){
        VERYHIGH_MSG("Created directory: %s", logSafe(dir).c_str());
      }else{
        INFO_MSG("Created directory: %s", logSafe(dir).c_str());
      }
      return true;
    }
    // The deepest folder is tried first, and a missing parent sends the call one level up. With
    // just "/a" present, "/a/b/c" fails, "/a/b" is created, and then "/a/b/c" is tried again.
    if (errno == ENOENT){
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos){return failCreate(dir, ENOENT);}
      if (!makeCleanDirs(dir.substr(0, slash), quiet)){return false;}
      if (mkdir(dir.c_str(), 0755) == 0){return true;}
    }
    // errno may come from either mkdir. EEXIST after the second one means that someone else
    // created the folder in between, which is fine as long as it is a directory.
    if (errno != EEXIST){return failCreate(dir, errno);}
    return existingDirectory(dir);
  }

  bool makeDirs(const std::string &path, bool quiet){return makeCleanDirs(cleanSlashes(path), quiet);}

  bool makeParentDirs(const std::string &path, bool quiet){
    size_t slash = path.rfind('/');
    if (slash == std::string::npos){return true;}
    return makeDirs(path.substr(0, slash), quiet);
  }

  static bool writeFully(int fd, const char *data, size_t len){
    while (len){
      // write may take fewer bytes than asked, so the rest is offered again. A signal just repeats
      // the call, while a result of 0 counts as failure, since it could otherwise repeat forever.
      ssize_t r = write(fd, data, len);
      if (r < 0 && errno == EINTR){continue;}
      if (r <= 0){return false;}
      data += r;
      len -= (size_t)r;
    }
    return true;
  }

  /// Runs the writer on the temporary file and makes its contents durable.
  /// Always closes fd. A failed sync or close fails the write: the data may
  /// not be on disk, and renaming it over the target would lose the old copy.
  static bool fillTempFile(int fd, const std::string &tmp, const std::function<bool(int)> &writer){
    bool ok = writer(fd);
    if (!ok){WARN_MSG("Could not write data to temp file %s", logSafe(tmp).c_str());}
    if (ok && fsync(fd) != 0){
      WARN_MSG("Could not sync temp file %s: %s", logSafe(tmp).c_str(), strerror(errno));
      ok = false;
    }
    // The file was created with mode 0600, so others cannot read it while it is being filled. If
    // the wider mode cannot be set, the write still succeeds and the file keeps the narrow one.
    if (ok && fchmod(fd, 0644) != 0){
      WARN_MSG("Could not set permissions of %s: %s", logSafe(tmp).c_str(), strerror(errno));
    }
    // close stands first in the condition so that it runs even when an earlier step has failed.
    if (close(fd) != 0 && ok){
      WARN_MSG("Could not close temp file %s: %s", logSafe(tmp).c_str(), strerror(errno));
      ok = false;
    }
    return ok;
  }

  /// A new hidden file in dirFd, never an existing entry or a link; -1 on failure.
  static int createTempAt(int dirFd, std::string &tmpName){
    for (int attempt = 0; attempt < 8; ++attempt){
      tmpName = "." + generateRandomText(6);
      int fd = openat(dirFd, tmpName.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Only a name that is already taken is worth another attempt. Other errors go back at once,
      // and after eight taken names the function gives up.
      if (fd >= 0 || errno != EEXIST){return fd;}
    }
    return -1;
  }

  /// The one atomic write: temporary file and rename both inside dirFd, so
  /// no folder is looked up by path in between. shownDir only prefixes the
  /// names in log lines.
  static bool writeInDir(int dirFd, const std::string &shownDir, const std::string &name,
                         const std::function<bool(int)> &writer){
    std::string target = shownDir + name;
    // The name must be a single entry of dirFd; with a '/' in it the rename could land in another
    // folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".."){
      FAIL_MSG("Could not overwrite %s: %s", logSafe(target).c_str(), strerror(EINVAL));
      return false;
    }
    std::string tmpName;
    int fd = createTempAt(dirFd, tmpName);
    std::string tmp = shownDir + tmpName;
    if (fd < 0){
      WARN_MSG("Unable to open a file handle to %s", logSafe(tmp).c_str());
      return false;
    }
    bool ok = fillTempFile(fd, tmp, writer);
    // Within one folder the rename replaces the target in a single step, so a reader finds either
    // the old file or the complete new one.
    if (ok && renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0){
      FAIL_MSG("Could not overwrite %s: %s", logSafe(target).c_str(), strerror(errno));
      ok = false;
    }
    // Covers a failed writer as well as a refused rename, so that failed writes do not pile up
    // hidden files.
    if (!ok && unlinkat(dirFd, tmpName.c_str(), 0) != 0){
      WARN_MSG("Could not remove temp file %s: %s", logSafe(tmp).c_str(), strerror(errno));
    }
    return ok;
  }

  bool atomicWriteFileAt(int dirFd, const std::string &name, const std::function<bool(int)> &writer){
    return writeInDir(dirFd, "", name, writer);
  }

  bool atomicWriteFile(const std::string &target, const std::function<bool(int)> &writer){
    if (!makeParentDirs(target, true)){
      WARN_MSG("Unable to create subdirectories for %s", logSafe(target).c_str());
      return false;
    }
    // Beside the target, so the final rename never crosses file systems.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0){
      WARN_MSG("Unable to open a file handle to %s", logSafe(dir.empty() ? "." : dir).c_str());
      return false;
    }
    bool ok = writeInDir(dirFd, dir, target.substr(dir.size()), writer);
    close(dirFd); // read-only folder handle: nothing to lose
    return ok;
  }

  bool atomicWriteFile(const std::string &target, const std::string &data){
    // The lambda refers to data without copying it, which works because the writer runs before
    // this call returns.
    return atomicWriteFile(target, [&data](int fd){return writeFully(fd, data.data(), data.size());});
  }

  int64_t fileTell(FILE *stream){return ftello(stream);}

  int fileSeek(FILE *stream, int64_t offset, int whence){
    // Clears the error flag along with the end-of-file flag, so an earlier failed read does not
    // stick to the stream after the jump.
    clearerr(stream);
    return fseeko(stream, (off_t)offset, whence);
  }

  bool raiseOpenFileLimit(uint64_t wanted){
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0){
      FAIL_MSG("Could not get open file limit: %s", strerror(errno));
      return false;
    }
    if (lim.rlim_cur >= wanted){return true;}
    unsigned long long before = lim.rlim_cur;
    // The soft limit alone is changed. A wanted value above the hard limit makes setrlimit fail
    // and the old limit stays in force.
    lim.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0){
      FAIL_MSG("Could not set open file limit from %llu to %llu: %s", before, (unsigned long long)wanted,
               strerror(errno));
      return false;
    }
    HIGH_MSG("Open file limit increased from %llu to %llu", before, (unsigned long long)wanted);
    return true;
  }

  void nameThread(const std::string &name){
    // The main thread's name is the process name that ps and kill-by-name use.
    if (gettid() == getpid()){return;}
    // Linux takes at most 15 bytes plus the terminator; a longer name would be refused as a whole,
    // so it is cut.
    int err = pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if (err){HIGH_MSG("Could not name thread %s: %s", name.c_str(), strerror(err));}
  }

  // ---- Back-off ----

  int64_t retryWaitMs(unsigned attempt, unsigned attempts, int64_t totalMs){
    // The wait doubles with each attempt and the last one takes half the budget. With 5 attempts
    // and 1000 ms the waits are 31, 62, 125, 250 and 500, together 968. An attempt beyond the
    // planned number gets a fixed 5 ms.
    if (attempt > attempts){return 5;}
    // A negative budget would give negative waits.
    int64_t w = (totalMs < 0 ? 0 : totalMs) >> 1;
    for (unsigned left = attempts - attempt; left; --left){
      w >>= 1;
      if (w < 2){
        w = 2; // every further halving lands here again
        break;
      }
    }
    DONTEVEN_MSG("Waiting %lld ms out of %lld for iteration %zu/%zu", (long long)w, (long long)totalMs,
                 (size_t)attempt, (size_t)attempts);
    return w;
  }

  // ---- Random data ----

  void fillRandomFrom(const char *device, void *buffer, size_t count){
    unsigned char *out = (unsigned char *)buffer;
    size_t got = 0;
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd >= 0){
      // A read can return less than asked, so the loop goes on until the buffer is full. On an
      // error or the end of the device, the bytes read so far stay and the code below fills just
      // the rest.
      while (got < count){
        ssize_t r = read(fd, out + got, count - got);
        if (r < 0 && errno == EINTR){continue;}
        if (r <= 0){break;}
        got += (size_t)r;
      }
      close(fd); // read-only: nothing to lose when close fails
    }
    if (got < count){
      WARN_MSG("Reading random data failed - generating using rand() as backup");
      for (; got < count; ++got){out[got] = (unsigned char)(rand() % 255);}
    }
  }

  void fillRandom(void *buffer, size_t count){fillRandomFrom("/dev/urandom", buffer, count);}

  std::string generateRandomText(size_t length){
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out(length, 0);
    if (length){fillRandom(&out[0], length);}
    // Each raw byte picks one of the 62 characters by its remainder: 65 gives index 3, the
    // character '3'. The cast keeps bytes above 127 from becoming negative indexes.
    for (char &c : out){c = alphabet[(unsigned char)c % 62];}
    return out;
  }

  std::string makeUuid(){
    static const char hex[] = "0123456789abcdef";
    // A pattern: '0' becomes a random hex digit, 'D' one of 8, 9, a or b, and the '4' stays as the
    // version digit. That uses 31 of the 32 random bytes.
    std::string out = "00000000-0000-4000-D000-000000000000";
    unsigned char bytes[32];
    fillRandom(bytes, sizeof(bytes));
    size_t next = 0;
    for (char &c : out){
      // The digits are lower case, so one written here cannot match the 'D' test on the next line.
      if (c == '0'){c = hex[bytes[next++] & 15];}
      if (c == 'D'){c = hex[8 + (bytes[next++] & 3)];}
    }
    return out;
  }

  // ---- Strings ----

  void lowerCase(std::string &str){
    for (char &c : str){
      // Stops at the first zero byte; whatever follows it keeps its case.
      if (!c){break;}
      c = (char)tolower((unsigned char)c);
    }
  }

  size_t replaceEvery(std::string &str, const std::string &from, const std::string &to){
    // An empty search text would be found at each position, and the loop would not end.
    if (from.empty()){return 0;}
    size_t count = 0;
    // The search goes on behind the inserted text, so a replacement that contains the search text,
    // such as "a" to "aa", is not replaced again.
    for (size_t pos = str.find(from); pos != std::string::npos; pos = str.find(from, pos + to.size())){
      str.replace(pos, from.size(), to);
      ++count;
    }
    return count;
  }

  static bool isBlankChar(char c){return c == ' ' || (c >= 9 && c <= 13);}

  void stringTrim(std::string &str){
    size_t end = str.size();
    while (end && isBlankChar(str[end - 1])){--end;}
    size_t start = 0;
    while (start < end && isBlankChar(str[start])){++start;}
    str = str.substr(start, end - start);
  }

  void splitString(const std::string &str, char separator, std::deque<std::string> &out){
    // The result has one part more than there are separators, empty ones included: "a,,b" gives
    // "a", "" and "b", and an empty text gives one empty part.
    out.clear();
    size_t start = 0;
    for (size_t sep = str.find(separator); sep != std::string::npos; sep = str.find(separator, start)){
      out.push_back(str.substr(start, sep - start));
      start = sep + 1;
    }
    out.push_back(str.substr(start));
  }

  bool stringScan(const std::string &str, const std::string &pattern, std::deque<std::string> &out){
    out.clear();
    size_t placeholders = 0;
    // A placeholder is '%' and the one character after it, whatever that is, hence the step of 2.
    for (size_t p = pattern.find('%'); p != std::string::npos; p = pattern.find('%', p + 2)){++placeholders;}
    if (!placeholders){return false;}
    size_t at = 0, pat = 0;
    while (out.size() < placeholders){
      size_t mark = pattern.find('%', pat);
      size_t litLen = mark - pat;
      // The text before a placeholder must match exactly. With "id=%s:%s" and "id=a:b", "id=" is
      // skipped, "a" runs up to the ':' and "b" is the rest.
      if (str.compare(at, litLen, pattern, pat, litLen) != 0){break;}
      at += litLen;
      // A pattern that ends in a lone '%' would put the position past its end, so it is held at
      // the end.
      pat = mark + 2 > pattern.size() ? pattern.size() : mark + 2;
      size_t nextMark = pattern.find('%', pat);
      if (nextMark == std::string::npos){
        out.push_back(str.substr(at)); // a literal after the last placeholder is not checked
        break;
      }
      size_t found = str.find(pattern.substr(pat, nextMark - pat), at);
      // When the next literal is missing, this placeholder takes the whole rest. At least one more
      // was expected, so the result is false, though out still holds the parts found.
      if (found == std::string::npos){
        out.push_back(str.substr(at));
        break;
      }
      out.push_back(str.substr(at, found - at));
      at = found;
    }
    return out.size() == placeholders;
  }

  static std::string formatArgument(const std::string &given){
    // Command lines go into log lines: arguments that are URLs lose their
    // secrets, outside bytes are escaped.
    std::string arg = HTTP::logText(given);
    // Quotes are added only when there is a blank: double ones first, single ones if the text
    // contains double ones, and backslashes before the blanks if it contains both.
    if (arg.find(' ') == std::string::npos){return arg;}
    if (arg.find('"') == std::string::npos){return "\"" + arg + "\"";}
    if (arg.find('\'') == std::string::npos){return "'" + arg + "'";}
    std::string out = arg;
    replaceEvery(out, " ", "\\ ");
    return out;
  }

  std::string formatCommandLine(const std::deque<std::string> &args){
    std::string out;
    for (size_t i = 0; i < args.size(); ++i){
      if (i){out += ' ';}
      out += formatArgument(args[i]);
    }
    return out;
  }

  std::string formatCommandLine(const char *const *argv){
    std::deque<std::string> args;
    // The list ends at a null entry, at an empty argument or after 512 entries, and a null argv
    // gives an empty line.
    for (size_t i = 0; argv && i < 512 && argv[i] && argv[i][0]; ++i){args.push_back(argv[i]);}
    return formatCommandLine(args);
  }

  static char escapedChar(char c){
    switch (c){
    case 'a': return 7;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    default: return c;
    }
  }

  void splitCommandLine(const std::string &text, std::deque<std::string> &out){
    std::string word;
    bool quoted = false; // a quote was opened in this word, so even an empty one counts
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i){
      char c = text[i];
      if (c == '\\'){
        // A backslash is handled before the quote test, so it works inside both kinds of quotes as
        // well. As the last character it has nothing to escape and is dropped.
        if (i + 1 < text.size()){word += escapedChar(text[++i]);}
      }else if (quote){
        // Only the kind of quote that opened the section closes it; the other kind is ordinary
        // text in between.
        if (c == quote){
          quote = 0;
        }else{
          word += c;
        }
      }else if (c == ' '){
        if (!word.empty() || quoted){out.push_back(word);}
        word.clear();
        quoted = false;
      }else if (c == '\'' || c == '"'){
        quote = c;
        quoted = true;
      }else{
        word += c;
      }
    }
    // The last word has no blank behind it to finish it. A quote left open simply ends with the
    // text.
    if (!word.empty() || quoted){out.push_back(word);}
  }

  // ---- Media helpers ----

  /// "<width>x<height>" with decimal numbers that fit 32 bits; later text is ignored.
  static bool parseSizePair(const std::string &text, uint32_t &width, uint32_t &height){
    uint64_t nums[2] = {0, 0};
    size_t at = 0;
    for (int n = 0; n < 2; ++n){
      if (n && (at >= text.size() || text[at++] != 'x')){return false;}
      size_t digits = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9'){
        // Checking after each digit keeps the 64-bit number from overflowing, as it is at most ten
        // times UINT32_MAX plus 9 at that point.
        nums[n] = nums[n] * 10 + (uint64_t)(text[at++] - '0');
        if (nums[n] > UINT32_MAX){return false;}
        ++digits;
      }
      if (!digits){return false;}
    }
    // Written only after both numbers have been read, so a refused text leaves the caller's values
    // alone.
    width = (uint32_t)nums[0];
    height = (uint32_t)nums[1];
    return true;
  }

  bool parseResolution(const std::string &text, uint32_t &width, uint32_t &height){
    if (text.empty()){return false;}
    static const struct{
      const char *name;
      uint32_t w, h;
    }named[] = {{"720p", 1280, 720},  {"1080p", 1920, 1080}, {"1440p", 2560, 1440}, {"2k", 2048, 1080},
                {"4k", 3840, 2160},   {"5k", 5120, 2880},    {"8k", 7680, 4320}};
    char last = text.back();
    bool pName = (last == 'p' || last == 'P');
    bool kName = (text.size() == 2 && (last == 'k' || last == 'K'));
    // Texts ending in 'p', and two-character ones ending in 'k', are looked up as names in any
    // case: "2K" gives 2048x1080. They do not fall through to the number form.
    if (pName || kName){
      std::string lower = text;
      lowerCase(lower);
      for (const auto &n : named){
        if (lower == n.name){
          width = n.w;
          height = n.h;
          return true;
        }
      }
      return false;
    }
    return parseSizePair(text, width, height);
  }

  uint64_t rawFrameSize(const std::string &fourcc, uint32_t width, uint32_t height){
    // Two bytes a pixel. The cast comes before the multiplication, which could overflow in 32
    // bits.
    if (fourcc == "UYVY" || fourcc == "YUYV"){return (uint64_t)width * height * 2;}
    if (fourcc == "V210"){
      // V210 packs 6 pixels into 16 bytes and pads each row to a multiple of 128. A width of 1280
      // gives 3413 bytes, padded to 3456; with 720 rows that makes 2488320.
      uint64_t row = (uint64_t)width * 16 / 6;
      row = (row + 127) / 128 * 128;
      return row * height;
    }
    return 0;
  }

  // Accepts 00 00 01 and 00 00 00 01. Each length test stands before the reads it covers, so
  // nothing past the end is touched.
  static bool startCodeAt(const unsigned char *d, size_t len, size_t p){
    if (p + 2 < len && !d[p] && !d[p + 1] && d[p + 2] == 1){return true;}
    return p + 3 < len && !d[p] && !d[p + 1] && !d[p + 2] && d[p + 3] == 1;
  }

  void hexDump(std::ostream &out, const char *data, size_t len, size_t indent, bool breakAtStartCodes){
    static const char hex[] = "0123456789abcdef";
    const unsigned char *d = (const unsigned char *)data;
    size_t lastBreak = 0;
    for (size_t p = 0; p < len; ++p){
      if (p % 32 == 0){out << '\n' << std::string(indent, ' ');}
      // A four-byte start code matches again as a three-byte one at the next position; the
      // distance of more than 3 keeps it from being broken in two.
      if (breakAtStartCodes && p > lastBreak + 3 && startCodeAt(d, len, p)){
        // Keep the start code in the column it would have had on its line.
        out << '\n' << std::string(indent + (size_t)((p % 32) * 3.25), ' ');
        lastBreak = p;
      }
      // A byte takes three characters and each fourth adds a blank, which is where the 3.25
      // columns above come from: byte 8 of a row starts at column 26.
      out << hex[d[p] >> 4] << hex[d[p] & 15] << ' ';
      if (p % 4 == 3){out << ' ';}
    }
    out << std::dec;
  }
}// namespace Util

namespace Util{
  std::string logSafe(const std::string &text){
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text){
      // The backslash is escaped too, so an escape in the output cannot be confused with one that
      // was in the text. A newline becomes \x0A and thus cannot start a second log line.
      if (c >= 0x20 && c <= 0x7E && c != '\\'){
        out += (char)c;
        continue;
      }
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
}// namespace Util

#include "config.h"
#include "ev.h"
#include "json.h"
#include "procs.h"
#include "socket.h"
#include "timing.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

namespace{
  // Largest accepted index of each of the five separators of a log line.
  const size_t separatorLimits[5] = {9, 40, 60, 180, 380};

  // The running state's handler does nothing for SIGPIPE. A handler rather
  // than SIG_IGN, which spawned children would inherit.
  void catchBrokenPipes(){
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = Util::Config::handleSignal;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGPIPE, &act, 0)){ERROR_MSG("Could not install the SIGPIPE handler: %s", strerror(errno));}
  }

  std::string colourOf(bool coloursOn, const char *variable, const char *fallback){
    // With colours off the variables are not even read, and the empty texts let the printer use
    // the same formats either way.
    if (!coloursOn){return "";}
    const char *value = getenv(variable);
    return value ? value : fallback;
  }

  // The systemd priority prefix of a level text, null for none.
  const char *systemdPrefix(const char *level){
    static const char *const table[][2] = {{"FAIL", "<0>"},    {"ERROR", "<1>"},   {"WARN", "<2>"},
                                           {"CONF", "<5>"},    {"INFO", "<5>"},    {"VERYHIGH", "<7>"},
                                           {"EXTREME", "<7>"}, {"INSANE", "<7>"}, {"DONTEVEN", "<7>"}};
    for (const auto &row : table){
      if (!strcmp(level, row[0])){return row[1];}
    }
    return 0;
  }

  // The oldest part of the buffer, taken out of it; the buffer must hold one.
  std::string takePart(Socket::Buffer &buffer){return buffer.remove(buffer.get().size());}

  // One read from a raw child stream; prints every buffered part as an INFO
  // line. False when nothing was read and nothing was waiting.
  bool relayParts(Socket::Connection &input, int destFd, const char *program, int pid){
    // A stream with nothing new still counts while parts are waiting from before, so buffered text
    // is printed even after the stream has ended.
    if (!input.spool() && !input.Received().size()){return false;}
    Socket::Buffer &received = input.Received();
    while (received.size()){
      std::string text = takePart(received);
      // Line ends are cut off because the format below writes its own: "done\r\n" is relayed as
      // "done". The source field is left empty.
      text = text.substr(0, text.find('\r'));
      text = text.substr(0, text.find('\n'));
      // A failed write has nowhere to be reported: destFd is the log.
      dprintf(destFd, "INFO|%s|%d||%s|%s\n", program ? program : "", pid, Util::threadStreamName, text.c_str());
    }
    return true;
  }
}// namespace

namespace Util{
  void spawnLogUtility(){
    if (getenv("VORN_CONTROL")){return;}
    // Set before the child is started, so that the child and all later ones inherit it and do not
    // start a log handler of their own.
    if (setenv("VORN_CONTROL", "1", 1)){
      ERROR_MSG("Could not set VORN_CONTROL: %s", strerror(errno));
      return;
    }
    // The sibling is never searched through PATH: no folder, no start.
    std::string path = ownSiblingPath("VornUtilLog");
    pid_t pid = 0;
    int input = -1;
    if (!path.empty()){
      const char *argv[] = {path.c_str(), 0};
      // Descriptor 2 is named as the child's output while it is still the old standard error; dup2
      // replaces it only afterwards.
      int output = 2;
      pid = Procs::spawnWithPipes(argv, &input, &output, 0);
    }
    if (!pid){
      FAIL_MSG("Failed to spawn child process for log handling!");
      return;
    }
    // The log program ends by itself when the last writer of the pipe is
    // gone; stopping it at exit would lose the final lines.
    Procs::unregisterChild(pid);
    if (dup2(input, 2) == -1){
      FAIL_MSG("Could not hand standard error to the log handler: %s", strerror(errno));
      close(input);
      return;
    }
    // Descriptor 2 now refers to the pipe as well. An extra writer left open could keep the log
    // program from seeing the end of its input.
    close(input);
    catchBrokenPipes();
  }

  // Cuts a line into six fields by writing zero bytes over its separators; the fields point into
  // line and are valid as long as it is. For "INFO|prog|12||live|hi" and a newline the separators
  // are at 4, 9, 12, 13 and 18, and the message is "hi".
  bool splitLogLine(char *line, size_t len, LogLineFields &fields){
    size_t seps[5];
    size_t pos = 0;
    for (size_t n = 0; n < 5; ++n){
      size_t p = pos;
      // The limits are positions in the line, not field lengths, so a short field leaves more room
      // for the next one.
      while (p < len && p <= separatorLimits[n] && line[p] && line[p] != '|'){
        // A byte of 0x80 or more in the level field marks the text as something other than a log
        // line.
        if (!n && (unsigned char)line[p] >= 0x80){return false;}
        ++p;
      }
      if (p >= len || p > separatorLimits[n] || line[p] != '|'){return false;}
      seps[n] = p;
      pos = p + 1;
    }
    // Cutting starts once all five separators are found, so a refused line is left unchanged.
    for (size_t n = 0; n < 5; ++n){line[seps[n]] = 0;}
    // The last byte, normally the newline, becomes the end of the message.
    line[len - 1] = 0;
    fields.level = line;
    fields.program = line + seps[0] + 1;
    fields.pid = line + seps[1] + 1;
    fields.source = line + seps[2] + 1;
    fields.stream = line + seps[3] + 1;
    // A line that ends in its fifth separator has an empty message.
    fields.message = (seps[4] + 1 < len) ? line + seps[4] + 1 : line + seps[4];
    return true;
  }

  LogLinePrinter::LogLinePrinter(int outFd, bool colored, LogLineCallback callback)
      : outFd(outFd), systemd(getenv("VORN_LOG_SYSTEMD")), callback(callback){
    // It is enough that the variable exists; its value does not matter.
    bool on = colored || getenv("VORN_COLOR");
    endColour = colourOf(on, "VORN_COLOR_END", "\033[0m");
    streamColour = colourOf(on, "VORN_COLOR_STREAM", "\033[0m");
    timeColour = colourOf(on, "VORN_COLOR_TIME", "\033[2m");
    confColour = colourOf(on, "VORN_COLOR_CONF", "\033[0;1;37m");
    failColour = colourOf(on, "VORN_COLOR_FAIL", "\033[0;1;31m");
    errorColour = colourOf(on, "VORN_COLOR_ERROR", "\033[0;31m");
    warnColour = colourOf(on, "VORN_COLOR_WARN", "\033[0;1;33m");
    infoColour = colourOf(on, "VORN_COLOR_INFO", "\033[0;36m");
  }

  void LogLinePrinter::consume(Socket::Buffer &received){
    while (received.size()){
      std::string part = takePart(received);
      feed(part.data(), part.size());
    }
  }

  void LogLinePrinter::feed(const char *part, size_t len){
    // If the line cannot grow, what was gathered so far is dropped and gathering starts anew with
    // the next part.
    if (!line.append(part, len)){
      line.truncate(0);
      return;
    }
    // Parts are collected until one ends in a newline, so "INFO|a|1||" and "s|hi" plus newline
    // form one line. Text longer than 1024 bytes is handled without waiting for the newline.
    if (line.size() <= 1024 && !(len && part[len - 1] == '\n')){return;}
    LogLineFields f;
    if (line.size() && splitLogLine(line, line.size(), f)){
      // The callback gets pointers into line and runs before it is emptied; a callback that needs
      // the texts later has to copy them.
      if (callback){callback(f.level, f.message, f.stream, (uint64_t)JSON::Value(std::string(f.pid)).asInt(), f.program, f.source);}
      print(f);
    }
    // Reached for refused lines too, which are thereby dropped without output.
    line.truncate(0);
  }

  // Each piece is its own write; a failed write has nowhere to be reported.
  void LogLinePrinter::print(const LogLineFields &f){
    // Levels not listed below are printed in the end colour.
    const std::string *levelColour = &endColour;
    if (!strcmp(f.level, "CONF")){levelColour = &confColour;}
    if (!strcmp(f.level, "FAIL")){levelColour = &failColour;}
    if (!strcmp(f.level, "ERROR")){levelColour = &errorColour;}
    if (!strcmp(f.level, "WARN")){levelColour = &warnColour;}
    if (!strcmp(f.level, "INFO")){levelColour = &infoColour;}
    if (systemd){
      const char *prefix = systemdPrefix(f.level);
      if (prefix){dprintf(outFd, "%s", prefix);}
    }else{
      char stamp[64] = "";
      time_t now = time(0);
      struct tm local;
      // When strftime returns 0 the array contents are undefined, so the stamp is emptied. If
      // localtime_r fails, it still is from the start.
      if (localtime_r(&now, &local) && !strftime(stamp, sizeof(stamp), "%F %H:%M:%S", &local)){stamp[0] = 0;}
      dprintf(outFd, "%s[%s] ", timeColour.c_str(), stamp);
    }
    // The program shows up only together with its pid, for example "prog:live (12) ". After the
    // stream name the time colour is set again, as the rest of the prefix uses it.
    if (*f.program && *f.pid){
      if (*f.stream){
        dprintf(outFd, "%s:%s%s%s (%s) ", f.program, streamColour.c_str(), f.stream, timeColour.c_str(), f.pid);
      }else{
        dprintf(outFd, "%s (%s) ", f.program, f.pid);
      }
    }else if (*f.stream){
      dprintf(outFd, "%s%s%s ", streamColour.c_str(), f.stream, timeColour.c_str());
    }
    dprintf(outFd, "%s%s: %s%s", levelColour->c_str(), f.level, f.message, endColour.c_str());
    if (*f.source){dprintf(outFd, " (%s) ", f.source);}
    dprintf(outFd, "\n");
  }

  void logParser(int inFd, int outFd, bool colored, LogLineCallback callback){
    Socket::Connection input(-1, inFd);
    // The reading loop below drains the input until spool reports nothing more; on a blocking
    // descriptor it would hang there instead.
    input.setBlocking(false);
    // The loop cannot watch such a descriptor: waiting on it would never end.
    if (inFd >= FD_SETSIZE){
      ERROR_MSG("Cannot read log lines from descriptor %d", inFd);
      input.close();
    }
    LogLinePrinter printer(outFd, colored, callback);
    Event::Loop loop;
    // The lambda refers to input and printer, which both live until this function returns, as does
    // the loop that calls it.
    loop.addReadSocket(input, [&](void *){
      while (input.spool()){printer.consume(input.Received());}
    }, 0);
    // Runs until the input is closed. Each wait is bounded, so the condition is looked at even
    // when no lines arrive.
    while (input){loop.nextEvent(10000);}
    input.close();
    // The output descriptor is taken over and closed here; -1 stands for no output.
    if (outFd != -1 && close(outFd)){ERROR_MSG("Could not close log output %d: %s", outFd, strerror(errno));}
  }

  void relayChildOutput(int firstFd, int secondFd, int destFd, const char *program, int pid){
    Socket::Connection first(-1, firstFd);
    Socket::Connection second(-1, secondFd);
    first.setBlocking(false);
    second.setBlocking(false);
    while (first || second){
      // The first stream goes first: as long as it delivers, the second has to wait. The nap comes
      // only when neither had anything, so a busy stream is not slowed down.
      if (relayParts(first, destFd, program, pid)){continue;}
      if (relayParts(second, destFd, program, pid)){continue;}
      napMs(25);
    }
    // Both input descriptors are finished with here, while destFd stays open for the caller.
    first.close();
    second.close();
  }
}// namespace Util

