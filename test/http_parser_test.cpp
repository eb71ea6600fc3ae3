/*
 * Exercises the HTTP parser by giving it the same bytes in many ways and demanding the same result
 * each time. The feed helper drives parseBuffer from a string cut into chosen pieces,
 * throughSocket drives readFrom over a socketpair, and both turn the parser's state into an
 * Outcome that expectSame compares field by field. The table tests run on parseEveryWay, which
 * combines these. Later tests look at parser state directly, compare results with the Python h11
 * library, and read replies from a live Python http.server. A finished message must be copied out
 * before resetMessage prepares the parser for the next one.
 */
#include "lib/encodings.h"
#include "lib/http_parser.h"
#include "test/support/py_peer.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace{
  /// What one parsed message gave.
  struct Msg{
    // The order of the members matters, because take and msg fill this struct by position. For an
    // HTTP response, method holds the reason phrase and url holds the status code.
    std::string method, url, protocol, body;
    // The map keys are case-sensitive, so Content-Length and content-length can stand side by side
    // as two entries.
    std::map<std::string, std::string> headers, vars;
    size_t end = 0; ///< input bytes consumed when it completed
  };

  struct Outcome{
    // Messages are kept in the order they completed. Those finished before a refusal stay here, so
    // a test for bad input also checks that this list is empty.
    std::vector<Msg> msgs;
    std::string malformed;
  };

  // Copies the fields into a Msg of its own, so the caller can reset the parser straight
  // afterwards. The end offset comes from the caller, since feed can work it out but throughSocket
  // cannot.
  Msg take(HTTP::Parser &p, size_t end){
    return Msg{p.method, p.url, p.protocol, p.body, p.headers, p.vars, end};
  }

  /// Feeds input in pieces of the given sizes (cycled; 0 means whole) to
  /// parseBuffer, collecting every completed message. A body running until
  /// close completes at the end of the input.
  Outcome feed(const std::string &input, const std::vector<size_t> &pieces){
    Outcome o;
    HTTP::Parser p;
    std::string buf;
    size_t at = 0, k = 0;
    while (at < input.size()){
      // An empty list and a size of 0 both select the whole input. The check for an empty list
      // comes first because k % pieces.size() would otherwise divide by zero.
      size_t n = pieces.empty() || !pieces[k % pieces.size()] ? input.size() : pieces[k % pieces.size()];
      ++k;
      // Cuts the last piece to what is left, which also turns the "whole" size into the exact
      // remainder.
      n = std::min(n, input.size() - at);
      buf.append(input, at, n);
      at += n;
      // One piece can complete several pipelined messages, so parsing repeats until no more
      // complete. A body that runs until close has to wait for the end of the input, so
      // completeOnEmpty stops the loop and leaves that message to the check after it.
      while (p.parseBuffer(buf) && !p.completeOnEmpty){
        // Bytes appended so far minus bytes still unread gives the end of the message. With 57
        // bytes appended and 4 left in buf, the message ended at offset 53.
        o.msgs.push_back(take(p, at - buf.size()));
        p.resetMessage();
      }
    }
    if (p.completeOnEmpty){o.msgs.push_back(take(p, input.size()));}
    o.malformed = p.malformed();
    return o;
  }

  /// The same through readFrom: the input is written to a socketpair whose
  /// writing side then shuts down.
  Outcome throughSocket(const std::string &input){
    // The Connection works on fds[0] while the thread writes to fds[1]. Only fds[1] is closed by
    // hand here.
    Outcome o;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([&]{
      size_t done = 0;
      while (done < input.size()){
        // Small writes so that lines arrive cut across buffer parts.
        ssize_t r = send(fds[1], input.data() + done, std::min<size_t>(input.size() - done, 7), MSG_NOSIGNAL);
        // With MSG_NOSIGNAL a closed reading side shows up as a failed send instead of a SIGPIPE
        // that would end the test program, so the thread can simply stop.
        if (r <= 0){break;}
        done += r;
      }
      // Gives the reader its end of input, which a body without a length needs in order to
      // complete. The descriptor itself stays open until the thread has been joined.
      shutdown(fds[1], SHUT_WR);
    });
    Socket::Connection c(fds[0]);
    HTTP::Parser p;
    while (true){
      // Parsing comes before the check for a closed connection, so data that arrived together with
      // the close still gets its turn. After a completed message the loop tries again without
      // spooling, because the next message may already be buffered.
      if (p.readFrom(c)){
        // The offset is unknown on this path, so it is 0 and parseEveryWay compares without it.
        o.msgs.push_back(take(p, 0));
        p.resetMessage();
        continue;
      }
      if (!p.malformed().empty() || !c.connected()){break;}
      c.spool();
    }
    // A refused message leaves the writer blocked: closing ends its writes.
    c.close();
    // The join must come after closing the reading side, or a blocked writer would never return,
    // and before closing fds[1], which the thread uses.
    writer.join();
    close(fds[1]);
    o.malformed = p.malformed();
    return o;
  }

  // ASSERT_EQ returns from this function only, so the calling test goes on after a size mismatch.
  // The early return keeps the loop from indexing past the end of b.msgs. Pass ends as false when
  // one side has no offsets.
  void expectSame(const Outcome &a, const Outcome &b, const std::string &what, bool ends = true){
    ASSERT_EQ(a.msgs.size(), b.msgs.size()) << what;
    EXPECT_EQ(a.malformed, b.malformed) << what;
    for (size_t i = 0; i < a.msgs.size(); ++i){
      EXPECT_EQ(a.msgs[i].method, b.msgs[i].method) << what;
      EXPECT_EQ(a.msgs[i].url, b.msgs[i].url) << what;
      EXPECT_EQ(a.msgs[i].protocol, b.msgs[i].protocol) << what;
      EXPECT_EQ(a.msgs[i].body, b.msgs[i].body) << what;
      EXPECT_EQ(a.msgs[i].headers, b.msgs[i].headers) << what;
      EXPECT_EQ(a.msgs[i].vars, b.msgs[i].vars) << what;
      if (ends){EXPECT_EQ(a.msgs[i].end, b.msgs[i].end) << what;}
    }
  }

  /// Whole, byte by byte, in random splits and over a socket: all the same.
  Outcome parseEveryWay(const std::string &input){
    // The uncut parse is the reference for the other ways, and it is also what the caller gets
    // back to check against expected values.
    Outcome whole = feed(input, {});
    expectSame(whole, feed(input, {1}), "byte by byte: " + input);
    // The fixed seed gives the same cuts on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round){
      std::vector<size_t> cuts;
      // Sizes run from 1 to 13. The added 1 matters because feed takes 0 as "whole". The 16 sizes
      // are cycled when the input is longer than their sum.
      for (int i = 0; i < 16; ++i){cuts.push_back(1 + rng() % 13);}
      expectSame(whole, feed(input, cuts), "random splits: " + input);
    }
    expectSame(whole, throughSocket(input), "readFrom: " + input, false);
    return whole;
  }

  typedef std::map<std::string, std::string> SMap;

  struct Case{
    const char *name;
    std::string input;
    std::vector<Msg> want;
  };

  // Takes headers before body, unlike the member order of Msg, so that messages without a body can
  // leave the last two arguments out. The end offset is set to 0 and is not compared by the table
  // test.
  Msg msg(const std::string &m, const std::string &u, const std::string &p, const SMap &h,
          const std::string &body = "", const SMap &vars = {}){
    return Msg{m, u, p, body, h, vars, 0};
  }

  // Two chunks of 4 and 3 bytes that join to "abcdefg", then the zero-size chunk and the empty
  // line that closes the trailer.
  const std::string chunks = "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
}// namespace

// Checks which rule decides where a body ends, and how names and values are decoded. In the form
// post the query gives b=2 and the body gives b=3, and the body's value stays. In the case "gzip,
// chunked response read by length" the five bytes "4\r\nab" are kept raw, because that encoding is
// not taken as chunked framing.
TEST(HttpParser, WellFormedMessagesEveryWay){
  // Expected messages are written as method, url, protocol. An RTSP reply fills these differently
  // from an HTTP one: "RTSP/1.0 200 OK" gives method "RTSP/1.0", url "200" and protocol "OK".
  std::vector<Case> cases = {
      {"request line", "GET /a%20b?x=1&y=a+b HTTP/1.1\r\nHost: h\r\n\r\n",
       {msg("GET", "/a b", "HTTP/1.1", {{"Host", "h"}}, "", {{"x", "1"}, {"y", "a b"}})}},
      {"status line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {msg("OK", "200", "HTTP/1.1", {{"Content-Length", "5"}}, "hello")}},
      {"reason with blank", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       {msg("Not Found", "404", "HTTP/1.1", {{"Content-Length", "0"}})}},
      {"status without blank after code skipped", "HTTP/1.1 200\r\nHTTP/1.1 201 Made\r\nContent-Length: 0\r\n\r\n",
       {msg("Made", "201", "HTTP/1.1", {{"Content-Length", "0"}})}},
      {"RTSP without length", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
       {msg("RTSP/1.0", "200", "OK", {{"CSeq", "1"}})}},
      {"RTSP with length", "RTSP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nv=",
       {msg("RTSP/1.0", "200", "OK", {{"Content-Length", "2"}}, "v=")}},
      {"RTSP request", "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\n\r\n",
       {msg("OPTIONS", "rtsp://h/s", "RTSP/1.0", {{"CSeq", "2"}})}},
      {"100 with length", "HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\n",
       {msg("Continue", "100", "HTTP/1.1", {{"Content-Length", "3"}})}},
      {"204 with length", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
       {msg("No Content", "204", "HTTP/1.1", {{"Content-Length", "3"}})}},
      {"304 with length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n",
       {msg("Not Modified", "304", "HTTP/1.1", {{"Content-Length", "3"}})}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       {msg("OK", "200", "HTTP/1.1", {{"Transfer-Encoding", "chunked"}}, "abcdefg")}},
      {"chunk extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;ext=1\r\nabcd\r\n3 ; x\r\nefg\r\n0\r\nX-T: 1\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       {msg("OK", "200", "HTTP/1.1", {{"Transfer-Encoding", "Chunked"}}, "abcdefg"),
        msg("No Content", "204", "HTTP/1.1", {})}},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       {msg("OK", "200", "HTTP/1.1", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, "abcdefg")}},
      {"gzip, chunked response read by length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nab",
       {msg("OK", "200", "HTTP/1.1", {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip, chunked"}}, "4\r\nab")}},
      {"gzip, chunked response read until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz",
       {msg("OK", "200", "HTTP/1.1", {{"Transfer-Encoding", "gzip, chunked"}}, "1\r\nz")}},
      {"body until close", "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nabc\r\ndef",
       {msg("OK", "200", "HTTP/1.0", {{"Server", "s"}}, "abc\r\ndef")}},
      {"form post",
       "POST /f?a=1&b=2 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9\r\n\r\nb=3&c=x+y",
       {msg("POST", "/f", "HTTP/1.1",
            {{"Host", "h"}, {"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "9"}},
            "b=3&c=x+y", {{"a", "1"}, {"b", "3"}, {"c", "x y"}})}},
      {"empty names skipped", "GET /q?a=1&&=2&b HTTP/1.1\r\nHost: h\r\n\r\n",
       {msg("GET", "/q", "HTTP/1.1", {{"Host", "h"}}, "", {{"a", "1"}, {"b", ""}})}},
      {"pipelined requests without length",
       "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
       {msg("GET", "/1", "HTTP/1.1", {{"Host", "h"}}), msg("GET", "/2", "HTTP/1.1", {{"Host", "h"}})}},
      {"request body by length then next",
       "PUT /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /n HTTP/1.1\r\n\r\n",
       {msg("PUT", "/u", "HTTP/1.1", {{"Content-Length", "3"}}, "xyz"), msg("GET", "/n", "HTTP/1.1", {})}},
      {"chunked request", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       {msg("POST", "/c", "HTTP/1.1", {{"Transfer-Encoding", "chunked"}}, "abcdefg")}},
      {"folded value and bare CR", "GET / HTTP/1.1\r\nX-A: one\r\n \t two\r\nX-B: a\rb\r\n\r\n",
       {msg("GET", "/", "HTTP/1.1", {{"X-A", "one two"}, {"X-B", "a b"}})}},
      {"folded Transfer-Encoding is not framing",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n x\r\n\r\n1\r\nz",
       {msg("OK", "200", "HTTP/1.1", {{"Transfer-Encoding", "chunked x"}}, "1\r\nz")}},
      {"bare-CR Transfer-Encoding is not framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\rX: y\r\n\r\n1\r\nz",
       {msg("OK", "200", "HTTP/1.1", {{"Transfer-Encoding", "chunked X: y"}}, "1\r\nz")}},
      {"response trims before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
       {msg("OK", "200", "HTTP/1.1", {{"Content-Length", "2"}}, "ok")}},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok",
       {msg("OK", "200", "HTTP/1.1", {{"Content-Length", "2"}, {"content-length", "2"}}, "ok")}},
  };
  for (const Case &c : cases){
    Outcome o = parseEveryWay(c.input);
    EXPECT_EQ(o.malformed, "") << c.name;
    // This must stop the test on a mismatch, since the loop below indexes o.msgs by the expected
    // count.
    ASSERT_EQ(o.msgs.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i){
      const Msg &g = o.msgs[i], &w = c.want[i];
      EXPECT_EQ(g.method, w.method) << c.name;
      EXPECT_EQ(g.url, w.url) << c.name;
      EXPECT_EQ(g.protocol, w.protocol) << c.name;
      EXPECT_EQ(g.headers, w.headers) << c.name;
      EXPECT_EQ(g.body, w.body) << c.name;
      EXPECT_EQ(g.vars, w.vars) << c.name;
    }
  }
}

// Cuts the input after each CR and each LF, so the two halves of a line end never arrive together.
// The first line is 15 characters long, which makes the first pieces 16 bytes and then 1 byte.
TEST(HttpParser, ChunkedSplitAtEveryLineEnd){
  std::string in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "GET /next HTTP/1.1\r\n\r\n";
  std::vector<size_t> cutsAt;
  size_t last = 0;
  for (size_t i = 0; i < in.size(); ++i){
    if (in[i] == '\r' || in[i] == '\n'){
      cutsAt.push_back(i + 1 - last);
      last = i + 1;
    }
  }
  // The input ends in LF, so this last size is 0. It does not trigger feed's "whole" meaning,
  // because the earlier pieces already add up to the full input.
  cutsAt.push_back(in.size() - last);
  Outcome o = feed(in, cutsAt);
  ASSERT_EQ(o.msgs.size(), 2u);
  EXPECT_EQ(o.msgs[0].body, "abcdefg");
  // The trailer's empty line belongs to the chunked message.
  EXPECT_EQ(o.msgs[0].end, in.find("GET"));
  EXPECT_EQ(o.msgs[1].url, "/next");
}

// Follows one parser through a partial body, a finished body and a reset, looking at its public
// state between the calls.
TEST(HttpParser, BodyToCallbackAndStates){
  HTTP::Parser p;
  std::string got;
  std::string buf = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234";
  EXPECT_FALSE(p.parseBuffer(buf, [&](const char *d, size_t n){got.append(d, n);}));
  // 5 of the 10 announced bytes have arrived.
  EXPECT_EQ(p.getPercentage(), 50);
  // Overwriting the buffer loses nothing, because the first call has already handed its five body
  // bytes to the callback. The trailing "HTTP" belongs to a next message and must be left in buf.
  buf = "56789HTTP";
  EXPECT_TRUE(p.parseBuffer(buf, [&](const char *d, size_t n){got.append(d, n);}));
  EXPECT_EQ(got, "0123456789");
  // With a callback the bytes go there and are not gathered in body as well.
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(buf, "HTTP");
  EXPECT_EQ(p.getPercentage(), 100);

  // The reply to a HEAD request: headers only, whatever the length says.
  HTTP::Parser head;
  // Has to be set before parsing, since the parser cannot tell from the reply alone that its
  // Content-Length describes a body that will not come.
  head.headerOnly = true;
  buf = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
  EXPECT_TRUE(head.parseBuffer(buf));
  EXPECT_FALSE(head.completeOnEmpty);
  head.resetMessage();
  // resetMessage clears the message but keeps this mode, so a connection that sends only HEAD
  // requests sets it once.
  EXPECT_TRUE(head.headerOnly);
  // Without a length, completeOnEmpty is set even though the message is already complete. With a
  // length, as above, it stays false.
  buf = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_TRUE(head.parseBuffer(buf));
  EXPECT_TRUE(head.completeOnEmpty);

  // A huge announced length reserves a bounded amount.
  HTTP::Parser big;
  // This value is above the signed 64-bit maximum but below 2^64, so length must be held unsigned.
  // The single body byte leaves the message incomplete.
  buf = "HTTP/1.1 200 OK\r\nContent-Length: 18000000000000000000\r\n\r\nx";
  EXPECT_FALSE(big.parseBuffer(buf));
  EXPECT_EQ(big.length, 18000000000000000000ull);
  EXPECT_LE(big.body.capacity(), 16u * 1024 * 1024 + 64);
}

// Without a length or chunks only the close marks the end of the body. The test steps through the
// states by hand instead of using throughSocket, so it can check the parser before and after the
// close.
TEST(HttpParser, ReadUntilCloseOverSocket){
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string head = "HTTP/1.1 200 OK\r\n\r\npart one ";
  ASSERT_EQ(write(fds[1], head.data(), head.size()), (ssize_t)head.size());
  Socket::Connection c(fds[0]);
  HTTP::Parser p;
  c.spool();
  EXPECT_FALSE(p.readFrom(c));
  ASSERT_EQ(write(fds[1], "part two", 8), 8);
  c.spool();
  // More data alone does not complete the message while the peer can still write.
  EXPECT_FALSE(p.readFrom(c));
  shutdown(fds[1], SHUT_WR);
  // Spools until the close has been noticed, because readFrom reports completion only once the
  // connection is no longer open.
  while (c.connected()){c.spool();}
  EXPECT_TRUE(p.readFrom(c));
  EXPECT_EQ(p.body, "part one part two");
  close(fds[1]);

  // Parts that arrived together with the close all belong to the body.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  head = "HTTP/1.0 200 OK\r\n\r\nline a\nline b\nline c\n";
  ASSERT_EQ(write(fds[1], head.data(), head.size()), (ssize_t)head.size());
  shutdown(fds[1], SHUT_WR);
  Socket::Connection c3(fds[0]);
  // Here data and close are both taken in before the parser runs, so a single readFrom call must
  // collect all three lines.
  while (c3.connected()){c3.spool();}
  HTTP::Parser p3;
  EXPECT_TRUE(p3.readFrom(c3));
  EXPECT_EQ(p3.body, "line a\nline b\nline c\n");
  close(fds[1]);

  // headerOnly completes at once without waiting for the close.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  head = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(write(fds[1], head.data(), head.size()), (ssize_t)head.size());
  Socket::Connection c2(fds[0]);
  HTTP::Parser p2;
  p2.headerOnly = true;
  while (!p2.readFrom(c2) && c2.connected()){c2.spool();}
  // The writing end is still open at this point, which shows that completion did not depend on a
  // close.
  EXPECT_TRUE(c2.connected());
  close(fds[1]);
}

// Each input must yield no message and a reason, whichever way it is cut. Several differ from
// accepted ones in a single point: equal repeated lengths pass but differing ones are refused, and
// "gzip, chunked" is tolerated in a response but not in a request.
TEST(HttpParser, MalformedStopsForGood){
  // The overflow cases use the first value that does not fit in 64 bits: 18446744073709551616 is
  // 2^64, and so is a 1 followed by sixteen zeros as a hexadecimal chunk size.
  struct{
    const char *name, *input;
  } cases[] = {
      {"blank before colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n"},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"differing case variants", "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd"},
      {"length not digits", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n"},
      {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {"folded length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 2\r\n\r\n"},
      {"request gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"request gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"request bare-CR encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\rX: y\r\n\r\n0\r\n\r\n"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk size after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n"},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"},
  };
  for (auto &c : cases){
    VornTest::LevelGuard quiet(0);
    Outcome o = parseEveryWay(c.input);
    EXPECT_TRUE(o.msgs.empty()) << c.name;
    EXPECT_NE(o.malformed, "") << c.name;
  }
  // Nothing is consumed after the refusal, and completion never comes.
  VornTest::LevelGuard quiet(0);
  HTTP::Parser p;
  std::string buf = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n";
  EXPECT_FALSE(p.parseBuffer(buf));
  // A well-formed message is appended to whatever the refused one left behind. The parser must
  // ignore it and leave the buffer untouched, so the caller cannot mistake it for an answer.
  std::string rest = buf + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  buf = rest;
  EXPECT_FALSE(p.parseBuffer(buf));
  EXPECT_EQ(buf, rest);
  EXPECT_NE(p.malformed().find("Content-Length"), std::string::npos);
}

// The limit applies to the header block as a whole. The 70000-byte value exceeds the default
// limit, while the 1000 short headers, 9908 bytes with the request line, stay below it and fail
// only under the lowered limit of 4096.
TEST(HttpParser, HeaderBlockLimit){
  VornTest::LevelGuard quiet(0);
  std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  Outcome o = parseEveryWay(big);
  EXPECT_TRUE(o.msgs.empty());
  EXPECT_NE(o.malformed, "");
  // Many small headers count too; a block below the limit passes.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 1000; ++i){many += "X-" + std::to_string(i) + ": v\r\n";}
  many += "\r\n";
  HTTP::Parser p;
  p.setHeaderLimit(4096);
  std::string buf = many;
  EXPECT_FALSE(p.parseBuffer(buf));
  EXPECT_NE(p.malformed(), "");
  // feed creates its own parser, so the default limit applies here and not the 4096 set on p.
  EXPECT_EQ(feed(many, {}).msgs.size(), 1u);
  // An endless line without LF is refused once past the limit, not kept.
  HTTP::Parser q;
  q.setHeaderLimit(100);
  // The line never ends, so the refusal has to come from the number of bytes held and not from a
  // finished line.
  buf = "GET / HTTP/1.1\r\nX: " + std::string(200, 'b');
  EXPECT_FALSE(q.parseBuffer(buf));
  EXPECT_NE(q.malformed(), "");
}

// Lookups try the exact spelling first and then ignore case, while storing and erasing use the
// exact spelling only.
TEST(HttpParser, LookupsAndVariables){
  HTTP::Parser p;
  p.putHeader("content-length", "1");
  EXPECT_EQ(p.GetHeader("Content-Length"), "1");
  EXPECT_TRUE(p.hasHeader("CONTENT-LENGTH"));
  // Adds a second entry beside the lower-case one, and from here each spelling finds its own
  // value.
  p.putHeader("Content-Length", "2");
  EXPECT_EQ(p.GetHeader("Content-Length"), "2");
  EXPECT_EQ(p.GetHeader("content-length"), "1");
  EXPECT_FALSE(p.hasHeader("Content-Lengt"));
  // Compares addresses, not text: failed lookups return a reference to one shared object, so
  // nothing is created per call.
  EXPECT_EQ(&p.GetHeader("none"), &p.GetHeader("other"));
  p.putHeader(" X-Sp \t", "\t v w ");
  EXPECT_EQ(p.GetHeader("X-Sp"), "v w");
  // The cast selects the overload that takes a number, which stores it as decimal text.
  p.putHeader("Num", (int64_t)-42);
  EXPECT_EQ(p.getHeaderLower("num"), "-42");
  // The stored name is "Num", so erasing "num" removes nothing.
  p.eraseHeader("num");
  EXPECT_TRUE(p.hasHeader("Num"));
  p.putVar("a", "1");
  p.putVar("b", "");
  p.putVar("c", "x y");
  // The name is blank once trimmed, so the pair is dropped.
  p.putVar("  ", "ignored");
  // The empty b is left out as well, and the blank in c is written as %20. Names of variables,
  // unlike those of headers, must match in case, as the lookup of "A" shows.
  EXPECT_EQ(p.allVars(), "?a=1&c=x%20y");
  EXPECT_EQ(p.GetVar("a"), "1");
  EXPECT_EQ(p.GetVar("A"), "");
  p.url = "/p?q";
  EXPECT_EQ(p.getUrl(), "/p");

  // The debug line names a pair but never shows its value.
  std::string log = VornTest::captureStderr([]{
    // The level is raised inside the captured call, so the debug line that names the token ends up
    // in the text checked below.
    VornTest::LevelGuard all(10);
    std::map<std::string, std::string> m;
    HTTP::splitKeyValuePairs("token=s3cr3t", m, "&", false);
  });
  EXPECT_NE(log.find("'token'"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

namespace{
  /// h11 parses each message (base64) and prints one JSON line per case.
  const char *h11Script = R"PY(
import base64, json, sys, h11
cases = json.loads(base64.b64decode(sys.argv[1] if len(sys.argv) > 1 else CASES))
for role, data in cases:
    data = base64.b64decode(data)
    out = {"ok": False}
    try:
        if role == "request":
            c = h11.Connection(h11.SERVER, max_incomplete_event_size=65536)
        else:
            c = h11.Connection(h11.CLIENT, max_incomplete_event_size=65536)
            c.send(h11.Request(method="GET", target="/", headers=[("Host", "x")]))
            c.send(h11.EndOfMessage())
        # Fed in pieces: h11 bounds only what it holds incomplete.
        fed = 0
        body = b""
        head = None
        closed = False
        while True:
            e = c.next_event()
            if e is h11.NEED_DATA:
                if closed:
                    break
                if fed < len(data):
                    c.receive_data(data[fed:fed + 4096])
                    fed += 4096
                    continue
                c.receive_data(b"")
                closed = True
                continue
            if isinstance(e, (h11.Request, h11.Response)):
                head = e
            elif isinstance(e, h11.Data):
                body += e.data
            elif isinstance(e, h11.EndOfMessage):
                first = ([head.method.decode(), head.target.decode()] if role == "request"
                         else [str(head.status_code), head.reason.decode()])
                out = {"ok": True, "first": first,
                       "headers": sorted([n.decode(), v.decode()] for n, v in head.headers),
                       "body": base64.b64encode(body).decode(),
                       "end": min(fed, len(data)) - len(c.trailing_data[0])}
                break
            elif isinstance(e, h11.ConnectionClosed):
                break
    except h11.RemoteProtocolError as err:
        out = {"ok": False, "why": str(err)}
    print(json.dumps(out), flush=True)
)PY";

  // Brings our headers into the form h11 reports: lower-case names, sorted by name and then value.
  // The newline joining the two sorts before printable characters, so "x-a" comes before "x-ab"
  // just as in Python's sorting of lists.
  std::vector<std::string> ourHeaderPairs(const Msg &m){
    std::vector<std::string> out;
    for (auto &h : m.headers){
      std::string n = h.first;
      // The cast to unsigned char is required, because tolower is undefined for negative values
      // other than EOF.
      for (char &c : n){c = (char)tolower((unsigned char)c);}
      out.push_back(n + "\n" + h.second);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
}// namespace

// Sends the same messages to h11 and to our parser and compares the verdict, body, end offset,
// first line and headers. The script answers with one line per case in the order given, so the
// loop must read exactly one line per turn, even for refused cases.
TEST(HttpParser, DifferentialAgainstH11){
  struct D{
    bool request;
    std::string input;
    bool wellFormed;
  };
  // 70000 bytes is more than the 65536 the script allows h11 to hold for an incomplete event, so
  // both sides must refuse it.
  std::string big = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  std::vector<D> cases = {
      {true, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\nGET /next HTTP/1.1\r\n", true},
      {true, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloPOST", true},
      {true, "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\n"
             "Trailer-A: 1\r\n\r\nGET", true},
      {true, "GET / HTTP/1.1\r\nHost: h\r\nX-Fold: one\r\n  two\r\n\r\n", true},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nServer: s\r\n\r\nabcHTTP/1.1", true},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "HTTP", true},
      {false, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true},
      {false, "HTTP/1.1 204 No Content\r\n\r\n", true},
      {false, "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nuntil close", true},
      {true, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", false},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
      {true, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12abc\r\n\r\n", false},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false},
      {true, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {true, big, false},
  };
  std::string list = "[";
  for (auto &c : cases){
    if (list.size() > 1){list += ",";}
    // Base64 text contains no quotes or backslashes, so the JSON can be put together without
    // escaping.
    list += std::string("[\"") + (c.request ? "request" : "response") + "\",\"" + Encodings::Base64::encode(c.input) + "\"]";
  }
  list += "]";
  // The whole list is encoded once more and placed before the script as a Python string, which the
  // script falls back to when it gets no argument.
  std::string script = std::string("CASES = '") + Encodings::Base64::encode(list) + "'\n" + h11Script;
  TestSupport::PyPeer py(script, "/usr/bin/python3");
  VornTest::LevelGuard quiet(0);
  for (auto &c : cases){
    std::string line = py.line();
    ASSERT_FALSE(line.empty()) << "h11 gave no answer";
    Outcome o = feed(c.input, {});
    bool theyOk = line.find("\"ok\": true") != std::string::npos;
    EXPECT_EQ(theyOk, c.wellFormed) << line;
    EXPECT_EQ(o.malformed.empty(), c.wellFormed) << c.input.substr(0, 200);
    if (!c.wellFormed || !theyOk){continue;}
    ASSERT_FALSE(o.msgs.empty());
    const Msg &m = o.msgs[0];
    // Pull the fields out of h11's JSON line by hand: the shapes are fixed.
    auto field = [&](const std::string &key){
      // Skips the key plus four characters: two quotes, the colon and the blank. The result runs
      // to the end of the line, so each use below cuts off what follows its own value.
      size_t at = line.find("\"" + key + "\": ");
      return at == std::string::npos ? std::string() : line.substr(at + key.size() + 4);
    };
    std::string body = field("body");
    // The text starts with the opening quote, so the search for the closing one begins at 1. For
    // "aGk=" that quote is at 5, giving 4 characters. An empty body gives an empty string.
    body = body.substr(1, body.find('"', 1) - 1);
    EXPECT_EQ(Encodings::Base64::decode(body), m.body) << line;
    // atoll stops at the closing brace. For the request with body "hello" followed by "POST", 57
    // bytes go in, 4 are left over, and both sides must report 53.
    EXPECT_EQ(atoll(field("end").c_str()), (long long)m.end) << line;
    // For a request only the method and the opening quote of the target are compared, because h11
    // keeps "/a%20b?x=1" raw while our url is already decoded. For a response both code and reason
    // are compared.
    std::string first = c.request ? "[\"" + m.method + "\", \"" : "[\"" + m.url + "\", \"" + m.method + "\"]";
    EXPECT_EQ(field("first").compare(0, first.size(), first), 0) << line;
    std::string headers = field("headers");
    // A filled list ends at the first "]]", and no header value in these cases contains that. The
    // 204 reply has no headers, so its list is just "[]".
    headers = headers.compare(0, 2, "[]") ? headers.substr(0, headers.find("]]") + 2) : "[]";
    std::string ours = "[";
    for (auto &h : ourHeaderPairs(m)){
      size_t nl = h.find('\n');
      if (ours.size() > 1){ours += ", ";}
      // Follows the spacing of Python's json.dumps, with a comma and a blank between items,
      // because the two lists are compared as plain text.
      ours += "[\"" + h.substr(0, nl) + "\", \"" + h.substr(nl + 1) + "\"]";
    }
    ours += "]";
    EXPECT_EQ(headers, ours) << line;
  }
  EXPECT_EQ(py.finish(), 0);
}

TEST(HttpParser, ReadsPythonHttpServerAnswers){
  VornTest::TempFolder dir;
  std::string file(100000, 0);
  // The factor 31 runs through all 256 byte values, so the body includes zeros, CR and LF. The
  // slowly growing second term keeps the pattern from repeating every 256 bytes, so a shifted
  // block would show.
  for (size_t i = 0; i < file.size(); ++i){file[i] = (char)(i * 31 + i / 977);}
  ASSERT_TRUE(VornTest::writeFile(dir.at("data.bin"), file));
  int out = -1, err = -1;
  // Port 0 lets the system pick a free port, which is why the number must be read from the banner.
  // The -u switch turns off Python's output buffering, so that banner arrives at once through the
  // pipe.
  pid_t pid = TestSupport::spawnCaptured(
      "/usr/bin/python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path()},
      {}, out, err);
  ASSERT_GT(pid, 0);
  std::string banner;
  char ch;
  // Reads one byte at a time up to the line end. This also waits for the server, which prints its
  // banner only after it is listening.
  while (read(out, &ch, 1) == 1 && ch != '\n'){banner += ch;}
  size_t at = banner.find(" port ");
  ASSERT_NE(at, std::string::npos) << banner;
  // " port " is six characters long, so this points at the first digit, and atoi stops at the
  // first character after the number.
  int port = atoi(banner.c_str() + at + 6);
  struct{
    const char *method, *path, *code;
    size_t bodySize;
  } asks[] = {{"GET", "/data.bin", "200", file.size()}, {"HEAD", "/data.bin", "200", 0}, {"GET", "/missing", "404", 0},
              {"GET", "/", "200", 0}};
  // Each request gets a new connection, since the server answers with HTTP/1.0 and closes after
  // the reply.
  for (auto &a : asks){
    Socket::Connection c("127.0.0.1", port, false);
    ASSERT_TRUE(c.connected());
    HTTP::Parser req;
    req.method = a.method;
    req.url = a.path;
    req.putHeader("Host", "127.0.0.1");
    req.transmitRequest(c);
    HTTP::Parser res;
    // The HEAD reply announces 100000 bytes that never follow. Without this flag the parser would
    // wait for them and end up incomplete.
    res.headerOnly = !strcmp(a.method, "HEAD");
    bool done;
    while (!(done = res.readFrom(c)) && c.connected()){c.spool();}
    // The loop can end because the last spool saw the close, with bytes from that spool still
    // unparsed. One more call lets them complete the message.
    if (!done){done = res.readFrom(c);}
    EXPECT_TRUE(done) << a.path;
    EXPECT_EQ(res.url, a.code) << a.path;
    EXPECT_EQ(res.protocol, "HTTP/1.0");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 100000-byte bodies.
    if (!strcmp(a.path, "/data.bin") && !res.headerOnly){EXPECT_TRUE(res.body == file);}
    if (!strcmp(a.path, "/")){EXPECT_NE(res.body.find("data.bin"), std::string::npos);}
    if (res.headerOnly){EXPECT_EQ(res.GetHeader("Content-Length"), std::to_string(file.size()));}
    EXPECT_EQ(res.malformed(), "");
  }
  // The server runs until it is told to stop, so the signal must come before waitpid, which would
  // otherwise block. The wait then collects the child so that no zombie stays behind.
  kill(pid, SIGTERM);
  waitpid(pid, 0, 0);
  close(out);
  close(err);
}
