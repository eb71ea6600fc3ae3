#include "lib/defines.h"
#include "lib/url.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using HTTP::URL;

namespace{
  struct Parsed{
    const char *text, *protocol, *user, *pass, *host, *port, *path, *args, *frag;
    bool ipv6;
    const char *url;
  };

  void expectMembers(const Parsed &c){
    URL u(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u.protocol, c.protocol);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.pass, c.pass);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.args, c.args);
    EXPECT_EQ(u.frag, c.frag);
    EXPECT_EQ(u.isIPv6, c.ipv6);
    EXPECT_EQ(u.getUrl(), c.url);
  }

  /// Runs fn with everything logged and returns what reached standard error.
  template <typename F> std::string logged(F fn){
    uint32_t old = Util::debugLevel;
    Util::debugLevel = DLVL_DONTEVEN;
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    Util::debugLevel = old;
    return out;
  }
}// namespace

TEST(Url, ParseExamples){
  const Parsed cases[] = {
      {"http://viewer%201@srv:8080/a/./b//c/../d?x=1&y=2#sec%2Fone", "http", "viewer 1", "", "srv", "8080", "a/b/d",
       "x=1&y=2", "sec/one", false, "http://viewer%201@srv:8080/a/b/d?x=1&y=2#sec/one"},
      {"http://u%3a1:p%40ss@srv/", "http", "u:1", "p@ss", "srv", "", "", "", "", false, "http://u%3a1:p%40ss@srv/"},
      {"https://[::1]:443/x", "https", "", "", "::1", "443", "x", "", "", true, "https://[::1]/x"},
      {"http://fe80::1/p", "http", "", "", "fe80:", "1", "p", "", "", true, "http://[fe80:]:1/p"},
      {"srv:abc/path", "", "", "", "srv:abc", "", "path", "", "", true, "//[srv:abc]/path"},
      {"8080", "", "", "", "", "8080", "", "", "", false, "//:8080/"},
      {"rtsp://cam:554/live?x#y", "rtsp", "", "", "cam", "554", "live?x#y", "", "", false, "rtsp://cam/live?x#y"},
      {"srt://srv:9000?streamid=x", "srt", "", "", "srv", "9000", "", "streamid=x", "", false,
       "srt://srv:9000?streamid=x"},
      {"//cdn/a%20b", "", "", "", "cdn", "", "a%20b", "", "", false, "//cdn/a%2520b"},
      {"http://srv/a%2Fb", "http", "", "", "srv", "", "a/b", "", "", false, "http://srv/a/b"},
      {"file:///tmp/a%20b+c", "file", "", "", "", "", "tmp/a%20b+c", "", "", false, "file:///tmp/a%2520b+c"},
      {"/var/cache", "", "", "", "", "", "var/cache", "", "", false, "///var/cache"},
      {"http://srv/a/b/..", "http", "", "", "srv", "", "a/", "", "", false, "http://srv/a/"},
      {"http://srv/a/..", "http", "", "", "srv", "", "", "", "", false, "http://srv/"},
      {"http://srv/./x/../../y", "http", "", "", "srv", "", "y", "", "", false, "http://srv/y"},
      // The first "://" anywhere ends the protocol.
      {"a/b?c=x://y", "a/b?c=x", "", "", "y", "", "", "", "", false, "a/b?c=x://y/"},
      {"h:", "", "", "", "h", "", "", "", "", false, "//h/"},
      {"[::1]", "", "", "", "::1", "", "", "", "", true, "//[::1]/"},
      {"[::1", "", "", "", "::1", "", "", "", "", true, "//[::1]/"},
      {"[::1]:ab", "", "", "", "::1:ab", "", "", "", "", true, "//[::1:ab]/"},
      {"1234:80", "", "", "", "", "1234", "", "", "", false, "//:1234/"},
      {"a@b@c/x", "", "a", "", "b@c", "", "x", "", "", false, "//a@b@c/x"},
      {"http://h?q#f", "http", "", "", "h", "", "", "q", "f", false, "http://h/?q#f"},
      {"http://h#f?q", "http", "", "", "h", "", "", "", "f?q", false, "http://h/#f?q"},
      {"http://h/a+b%2b", "http", "", "", "h", "", "a+b+", "", "", false, "http://h/a%2bb%2b"},
      {"", "", "", "", "", "", "", "", "", false, "///"},
  };
  for (const Parsed &c : cases){expectMembers(c);}
}

TEST(Url, PathCleanup){
  const char *cases[][2] = {
      {"a../..", "a../.."}, {"ab/..", ""},     {"a/..", ""},         {"a/b/..", "a/"}, {"..", ""},
      {".", ""},            {"./a", "a"},      {"../a", "a"},        {"a/.", "a/"},    {"a/./b/./c", "a/b/c"},
      {"a//b///c", "a/b/c"}, {"a/b/../../c", "c"}, {"../../a", "a"}, {"a/%2e%2e/b", "a/%2e%2e/b"},
  };
  for (auto &c : cases){
    // Local texts keep the path undecoded, so the clean-up alone is seen.
    EXPECT_EQ(URL(std::string("/") + c[0]).path, c[1]) << c[0];
  }
}

TEST(Url, Printing){
  URL rist("rist://h:5000/p?x=1#f");
  EXPECT_EQ(rist.getUrl(), "rist://h:5000?x=1#f");
  EXPECT_EQ(rist.getProxyUrl(), "rist://h:5000/p?x=1");
  EXPECT_EQ(rist.getBareUrl(), "rist://h:5000/p");
  URL web("http://u:pw@h:8080/a b/c?x=1#f g");
  EXPECT_EQ(web.getUrl(), "http://u:pw@h:8080/a%20b/c?x=1#f%20g");
  EXPECT_EQ(web.getProxyUrl(), "http://h:8080/a%20b/c?x=1");
  EXPECT_EQ(web.getBareUrl(), "http://u:pw@h:8080/a%20b/c");
  EXPECT_EQ(web.getFilePath(), "/a b/c");
  EXPECT_EQ(web.getBase(), "http://u:pw@h:8080/a%20b/");
  EXPECT_EQ(URL("http://h").getProxyUrl(), "http://h/");
  // '?' and '#' inside a path print escaped except for rtsp.
  URL direct("http://h/x");
  direct.path = "a?b#c";
  EXPECT_EQ(direct.getUrl(), "http://h/a%3fb%23c");
  direct.protocol = "rtsp";
  EXPECT_EQ(direct.getUrl(), "rtsp://h/a?b#c");
  EXPECT_EQ(URL("/tmp/a b+c").getEncodedPath(), "tmp/a b+c");
  EXPECT_EQ(URL("http://h/a b+c").getEncodedPath(), "a%20b%2bc");
  EXPECT_EQ(URL("http://h").getEncodedPath(), "");
  // A blank URL filled in directly, as the address announcement does it.
  URL blank;
  blank.protocol = "udp";
  blank.host = "127.0.0.1";
  blank.assignPort(4242);
  EXPECT_EQ(blank.getUrl(), "udp://127.0.0.1:4242/");
}

TEST(Url, LogFormHasNoPassword){
  URL u("https://viewer:s3cr%3At@srv/x?a=1#f");
  EXPECT_EQ(u.pass, "s3cr:t");
  EXPECT_EQ(u.getLogUrl(), "https://viewer@srv/x?a=1#f");
  URL passOnly("http://:hush@h/");
  EXPECT_EQ(passOnly.getLogUrl(), "http://h/");
  // Query values named for secrets are masked; the rest stays in order.
  HTTP::URL q("srt://h:9000?streamid=live&passphrase=hunter2&Api_Key=k&t=1&token=&sig=abc&flag");
  EXPECT_EQ(q.getLogUrl(), "srt://h:9000?streamid=live&passphrase=***&Api_Key=***&t=1&token=***&sig=***&flag");
  std::string out = logged([&]{
    URL parsed("http://viewer:s3cret@srv/dir/page");
    parsed.link("other");
    parsed.link("/abs");
    parsed.link("//viewer:s3cret@cdn/x");
    parsed.link("https://viewer:s3cret@o/y");
  });
  EXPECT_NE(out.find("URL: http://viewer@srv/dir/page"), std::string::npos) << out;
  EXPECT_NE(out.find("Relative link: http://viewer@srv/dir/+other"), std::string::npos) << out;
  EXPECT_NE(out.find("Full link: https://viewer@o/y"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST(Url, Ports){
  EXPECT_EQ(URL("http://h:080/").getUrl(), "http://h/");
  EXPECT_TRUE(URL("http://h:80") == URL("http://h"));
  EXPECT_TRUE(URL("http://h:080") == URL("http://h/"));
  EXPECT_TRUE(URL("http://h/?a") != URL("http://h/?b"));
  EXPECT_TRUE(URL("http://h/x#a") == URL("http://u:p@h/x#b"));
  EXPECT_TRUE(URL("http://H/") != URL("http://h/"));
  const char *defaults[][2] = {{"http", "80"},  {"https", "443"}, {"ws", "80"},     {"wss", "443"}, {"rtmp", "1935"},
                               {"rtmps", "443"}, {"qvsc", "4200"}, {"rtsp", "554"}, {"HTTP", "0"},  {"udp", "0"}};
  for (auto &d : defaults){
    EXPECT_EQ(std::to_string(URL(std::string(d[0]) + "://h/").getPort()), d[1]) << d[0];
    EXPECT_EQ(std::to_string(URL(std::string(d[0]) + "://h/").getDefaultPort()), d[1]) << d[0];
  }
  EXPECT_EQ(URL("http://h:65535/").getPort(), 65535);
  // Beyond 16 bits is no port at all, never a wrapped one (65616 = 65536 + 80).
  URL wide("http://h:65616/");
  EXPECT_EQ(wide.getPort(), 0);
  EXPECT_EQ(wide.getUrl(), "http://h:65616/");
  EXPECT_TRUE(wide != URL("http://h/"));
  EXPECT_EQ(URL("udp://h:99999999999999999999/").getPort(), 0);
  EXPECT_EQ(URL("udp://h:99999999999999999999/").getUrl(), "udp://h:99999999999999999999/");
  URL set;
  set.port = "12ab";
  EXPECT_EQ(set.getPort(), 12);
}

TEST(Url, Queries){
  EXPECT_EQ(URL("http://h/a/b.mp4").getExt(), "mp4");
  EXPECT_EQ(URL("http://h/a.d/b").getExt(), "");
  EXPECT_EQ(URL("http://h/a").getExt(), "");
  EXPECT_TRUE(URL("/x").isLocalPath());
  EXPECT_TRUE(URL("file://host/x").isLocalPath());
  EXPECT_FALSE(URL("//h/x").isLocalPath());
  EXPECT_FALSE(URL("8080").isLocalPath());
  EXPECT_EQ(URL("/srv/a.txt").getBase(), "/srv/");
  URL base("http://srv/dir/page");
  EXPECT_EQ(URL("http://srv/dir/sub/x").getLinkFrom(base), "sub/x");
  EXPECT_EQ(URL("http://other/x").getLinkFrom(base), "http://other/x");
  EXPECT_EQ(URL("/srv/dir/x").getLinkFrom(URL("/srv/dir/y")), "x");
  URL copy = base;
  copy = URL("http://x/");
  URL moved;
  moved = std::move(copy);
  EXPECT_EQ(moved.getUrl(), "http://x/");
}

TEST(Url, LinkExamples){
  URL base("http://srv/dir/page?x=1#top");
  EXPECT_EQ(base.getBase(), "http://srv/dir/");
  const char *cases[][2] = {
      {"other/file", "http://srv/dir/other/file"},
      {"../up", "http://srv/up"},
      {"", "http://srv/dir/"},
      {"?y=2", "http://srv/dir/?y=2"},
      {"#here", "http://srv/dir/#here"},
      {"/abs/file", "http://srv/abs/file#top"},
      {"//cdn/x", "http://cdn/x"},
      {"https://other/y", "https://other/y"},
      // Absolute paths are parsed once: decoded once, query and fragment split off.
      {"/a%20b", "http://srv/a%20b#top"},
      {"/login?next=x#f", "http://srv/login?next=x#f"},
      // Only a real scheme before "://" makes a full link.
      {"login?next=http://x/y", "http://srv/dir/login?next=http://x/y"},
      {"/go?to=https://x/", "http://srv/go?to=https://x/#top"},
      {"1x://h/", "http://srv/dir/1x:/h/"},
      {"s3+https://bucket/key", "s3+https://bucket/key"},
  };
  for (auto &c : cases){EXPECT_EQ(base.link(c[0]).getUrl(), c[1]) << c[0];}
  URL abs = base.link("/a%20b");
  EXPECT_EQ(abs.path, "a b");
  EXPECT_EQ(base.link("/login?next=x#f").args, "next=x");
  // The user and port of a remote base carry over.
  EXPECT_EQ(URL("http://u:p@srv:81/d/x").link("/y").getUrl(), "http://u:p@srv:81/y");
  EXPECT_EQ(URL("http://u:p@srv:81/d/x").link("y").getUrl(), "http://u:p@srv:81/d/y");
  // An escaped '?' in the base path stays part of the path.
  EXPECT_EQ(URL("http://h/a%3fb/c").link("d").getUrl(), "http://h/a%3fb/d");
  // A protocol-relative base path is kept as written, not escaped a second time.
  EXPECT_EQ(URL("//cdn/a%20b/c").link("d").path, "a%20b/d");
  // RTSP keeps '?' in its path when linking too.
  EXPECT_EQ(URL("rtsp://cam/a/b").link("c?x").path, "a/c?x");
}

TEST(Url, LinkAgainstLocalDirectory){
  URL cwd("file:///srv/work/");
  EXPECT_EQ(cwd.protocol, "file");
  EXPECT_EQ(cwd.path, "srv/work/");
  EXPECT_EQ(cwd.getBase(), "/srv/work/");
  const char *cases[][2] = {
      {"cache", "/srv/work/cache"},     {"../c", "/srv/c"},    {"./c/./d//e/", "/srv/work/c/d/e/"},
      {"c/..", "/srv/work/"},           {"a#b", "/srv/work/a"}, {"a?b", "/srv/work/a"},
      {"/abs/x", "/abs/x"},             {"a%20b", "/srv/work/a%20b"},
      {"login?next=http://x/y", "/srv/work/login"},
  };
  for (auto &c : cases){
    URL res = cwd.link(c[0]);
    EXPECT_EQ(res.getFilePath(), c[1]) << c[0];
    EXPECT_TRUE(res.isLocalPath()) << c[0];
    EXPECT_EQ(res.protocol, "") << c[0];
  }
  EXPECT_EQ(cwd.link("a#b").frag, "b");
  EXPECT_EQ(cwd.link("a?b").args, "b");
  EXPECT_EQ(cwd.link("login?next=http://x/y").args, "next=http://x/y");
  URL other = cwd.link("//x/y");
  EXPECT_EQ(other.protocol, "file");
  EXPECT_EQ(other.host, "x");
  EXPECT_EQ(other.getFilePath(), "/y");
  // A folder name holding '?' or '#' is not split again when linking.
  URL odd;
  odd.protocol = "file";
  odd.path = "tmp/a?b#c/";
  EXPECT_EQ(odd.link("cache").getFilePath(), "/tmp/a?b#c/cache");
  EXPECT_EQ(odd.link("../x").getFilePath(), "/tmp/x");
}

// RFC 3986 section 5.4. Where this URL model answers differently by design,
// the second column holds its answer and the reason is noted: a scheme counts
// only before "://", an empty or query/fragment-only reference replaces the
// last segment, and every remote URL prints its "/".
TEST(Url, Rfc3986Resolution){
  URL base("http://a/b/c/d;p?q");
  struct{
    const char *ref, *rfc, *ours;
  }cases[] = {
      {"g:h", "g:h", "http://a/b/c/g:h"}, // no "://": a relative path
      {"g", "http://a/b/c/g", nullptr},
      {"./g", "http://a/b/c/g", nullptr},
      {"g/", "http://a/b/c/g/", nullptr},
      {"/g", "http://a/g", nullptr},
      {"//g", "http://g", "http://g/"}, // the "/" is always printed
      {"?y", "http://a/b/c/d;p?y", "http://a/b/c/?y"}, // replaces the last segment
      {"g?y", "http://a/b/c/g?y", nullptr},
      {"#s", "http://a/b/c/d;p?q#s", "http://a/b/c/#s"}, // replaces the last segment
      {"g#s", "http://a/b/c/g#s", nullptr},
      {"g?y#s", "http://a/b/c/g?y#s", nullptr},
      {";x", "http://a/b/c/;x", nullptr},
      {"g;x", "http://a/b/c/g;x", nullptr},
      {"g;x?y#s", "http://a/b/c/g;x?y#s", nullptr},
      {"", "http://a/b/c/d;p?q", "http://a/b/c/"}, // the directory of the base
      {".", "http://a/b/c/", nullptr},
      {"./", "http://a/b/c/", nullptr},
      {"..", "http://a/b/", nullptr},
      {"../", "http://a/b/", nullptr},
      {"../g", "http://a/b/g", nullptr},
      {"../..", "http://a/", nullptr},
      {"../../", "http://a/", nullptr},
      {"../../g", "http://a/g", nullptr},
      {"../../../g", "http://a/g", nullptr},
      {"../../../../g", "http://a/g", nullptr},
      {"/./g", "http://a/g", nullptr},
      {"/../g", "http://a/g", nullptr},
      {"g.", "http://a/b/c/g.", nullptr},
      {".g", "http://a/b/c/.g", nullptr},
      {"g..", "http://a/b/c/g..", nullptr},
      {"..g", "http://a/b/c/..g", nullptr},
      {"./../g", "http://a/b/g", nullptr},
      {"./g/.", "http://a/b/c/g/", nullptr},
      {"g/./h", "http://a/b/c/g/h", nullptr},
      {"g/../h", "http://a/b/c/h", nullptr},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y", nullptr},
      {"g;x=1/../y", "http://a/b/c/y", nullptr},
      {"g?y/./x", "http://a/b/c/g?y/./x", nullptr},
      {"g?y/../x", "http://a/b/c/g?y/../x", nullptr},
      {"g#s/./x", "http://a/b/c/g#s/./x", nullptr},
      {"g#s/../x", "http://a/b/c/g#s/../x", nullptr},
      {"http:g", "http:g", "http://a/b/c/http:g"}, // no "://": a relative path
  };
  for (auto &c : cases){EXPECT_EQ(base.link(c.ref).getUrl(), c.ours ? c.ours : c.rfc) << c.ref;}
}

class CwdUrl : public testing::Test{
protected:
  void SetUp() override{
    char *old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    saved = old;
    free(old);
    char tmpl[] = "/tmp/vorn_url_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override{
    EXPECT_EQ(chdir(saved.c_str()), 0);
    // Remove the made folders deepest first.
    for (auto it = made.rbegin(); it != made.rend(); ++it){rmdir(it->c_str());}
    rmdir(root.c_str());
  }
  std::string enter(const std::string &sub){
    std::string dir = root;
    size_t start = 0;
    while (start < sub.size()){
      size_t end = sub.find('/', start);
      if (end == std::string::npos){end = sub.size();}
      dir += "/" + sub.substr(start, end - start);
      EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
      made.push_back(dir);
      start = end + 1;
    }
    EXPECT_EQ(chdir(dir.c_str()), 0);
    return dir;
  }
  std::string saved, root;
  std::vector<std::string> made;
};

TEST_F(CwdUrl, RelativeDirectoryMadeAbsolute){
  std::string dir = enter("work");
  URL cwd = HTTP::cwdFileUrl();
  EXPECT_EQ(cwd.protocol, "file");
  EXPECT_EQ(cwd.getFilePath(), dir + "/");
  EXPECT_EQ(cwd.link("cache").getFilePath(), dir + "/cache");
  EXPECT_EQ(cwd.link("../c").getFilePath(), root + "/c");
}

TEST_F(CwdUrl, FolderNamesWithQueryAndFragmentCharacters){
  std::string dir = enter("a?b#c d%20e+f");
  URL cwd = HTTP::cwdFileUrl();
  EXPECT_EQ(cwd.args, "");
  EXPECT_EQ(cwd.frag, "");
  EXPECT_EQ(cwd.getFilePath(), dir + "/");
  EXPECT_EQ(cwd.link("cache").getFilePath(), dir + "/cache");
}

TEST_F(CwdUrl, LongWorkingDirectory){
  std::string sub;
  for (int i = 0; i < 12; ++i){sub += (i ? "/" : "") + std::string(100, (char)('a' + i));}
  std::string dir = enter(sub);
  ASSERT_GT(dir.size(), 1200u);
  EXPECT_EQ(HTTP::cwdFileUrl().link("cache").getFilePath(), dir + "/cache");
}

TEST_F(CwdUrl, RootDirectory){
  ASSERT_EQ(chdir("/"), 0);
  URL cwd = HTTP::cwdFileUrl();
  EXPECT_EQ(cwd.getFilePath(), "/");
  EXPECT_EQ(cwd.link("cache").getFilePath(), "/cache");
}
