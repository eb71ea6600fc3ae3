// HTTP message parsing beside Debian's http_parser (2.9) on the same
// buffers: the peer's callbacks do the work ours does (headers into a
// std::map, body into a string); its tokenise-only figure is given too.
#include "lib/http_parser.h"
#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <map>
#include <string>

namespace{
  // Generated message texts are parsed whole or in pieces by our parser and by http_parser, the
  // latter once with storing callbacks and once only counting messages. Initialising the variable
  // registered calls registerAll before main, which adds these three benchmarks for each case and
  // read size. Each iteration runs through the full input and compares the messages found with the
  // case's expected count, so a parser that stops early is reported as an error.
  std::string browserGets(int n){
    std::string out;
    for (int i = 0; i < n; ++i){
      out += "GET /static/app/" + std::to_string(i) + "/bundle.js?v=20261219 HTTP/1.1\r\n"
             "Host: www.example.com\r\n"
             "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
             "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
             "Accept-Language: en-US,en;q=0.5\r\n"
             "Accept-Encoding: gzip, deflate, br\r\n"
             "Referer: https://www.example.com/index.html\r\n"
             "Connection: keep-alive\r\n"
             "Cookie: session=4f2a9c0e7b1d3a5f; theme=dark; consent=yes\r\n"
             "Sec-Fetch-Dest: script\r\n"
             "Sec-Fetch-Mode: no-cors\r\n"
             "Sec-Fetch-Site: same-origin\r\n"
             "\r\n";
    }
    return out;
  }

  // Ends after a header line, without the blank line that closes the head: the callers add their
  // own framing header and the terminator.
  std::string responseHead(){
    return "HTTP/1.1 200 OK\r\n"
           "Date: Sat, 19 Dec 2026 06:00:00 GMT\r\n"
           "Server: vorn\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Cache-Control: max-age=3600\r\n"
           "ETag: \"5f2a-1a2b3c\"\r\n";
  }

  std::string lengthResponses(int n, size_t bodySize){
    std::string out;
    for (int i = 0; i < n; ++i){
      out += responseHead() + "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'a' + i % 26);
    }
    return out;
  }

  std::string chunkedResponses(int n, int chunks){
    std::string out;
    for (int i = 0; i < n; ++i){
      out += responseHead() + "Transfer-Encoding: chunked\r\n\r\n";
      // The chunk size is hexadecimal: 400 is 1024, matching the data that follows. Eight chunks
      // make a body of 8192 bytes.
      for (int c = 0; c < chunks; ++c){out += "400\r\n" + std::string(1024, 'a' + c % 26) + "\r\n";}
      out += "0\r\n\r\n";
    }
    return out;
  }

  std::string manyHeaders(int n){
    std::string out = "GET /resource HTTP/1.1\r\nHost: www.example.com\r\n";
    for (int i = 0; i < n; ++i){out += "X-Custom-Header-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";}
    return out + "\r\n";
  }

  /// Input handed over whole (0) or in reads of this many bytes, as a socket gives them.
  size_t pieceSize(size_t read, size_t total){return read ? read : total;}

  // ------------------------------------------------------------------ ours
  void ours(benchmark::State &state, const std::string &input, int expect, size_t read){
    HTTP::Parser p;
    std::string buf;
    // Never 0 for a non-empty input, which the loop below needs in order to advance.
    size_t piece = pieceSize(read, input.size());
    for (auto _ : state){
      int msgs = 0;
      for (size_t at = 0; at < input.size(); at += piece){
        // append stops at the end of input, so a short last piece needs no length of its own.
        buf.append(input, at, piece);
        // One piece may complete several messages or none. Nothing here clears buf, so the loop
        // relies on parseBuffer to take off what it has used and leave an unfinished message for
        // the next piece.
        while (p.parseBuffer(buf)){
          ++msgs;
          p.resetMessage();
        }
      }
      if (msgs != expect){state.SkipWithError("wrong message count");}
      benchmark::DoNotOptimize(p.headers);
    }
    state.SetItemsProcessed(state.iterations() * expect);
    state.SetBytesProcessed(state.iterations() * input.size());
  }

  // ------------------------------------------------------------ http_parser
  struct Work{
    std::map<std::string, std::string> headers;
    std::string url, field, value, body;
    int msgs = 0;
    bool inValue = false;
  };

  // Stores the header collected so far, or does nothing if no value has begun. A repeated name
  // overwrites the earlier value.
  void flushHeader(Work &w){
    if (w.inValue){
      w.headers[w.field] = w.value;
      w.field.clear();
      w.value.clear();
      w.inValue = false;
    }
  }

  http_parser_settings workSettings(){
    http_parser_settings s;
    // Clears every callback, so those not set below stay null and are skipped.
    http_parser_settings_init(&s);
    // The callbacks are plain C function pointers, so the lambdas capture nothing and reach their
    // state through p->data. Returning 0 lets parsing go on.
    s.on_message_begin = [](http_parser *p){
      Work &w = *(Work *)p->data;
      w.headers.clear();
      w.url.clear();
      w.body.clear();
      return 0;
    };
    s.on_url = [](http_parser *p, const char *at, size_t len){
      ((Work *)p->data)->url.append(at, len);
      return 0;
    };
    s.on_header_field = [](http_parser *p, const char *at, size_t len){
      Work &w = *(Work *)p->data;
      // A value is known to be complete only once the next name starts. If a name arrives as "Ho"
      // and "st", inValue is still false at the second piece, so nothing is flushed and the halves
      // join.
      flushHeader(w);
      w.field.append(at, len);
      return 0;
    };
    s.on_header_value = [](http_parser *p, const char *at, size_t len){
      Work &w = *(Work *)p->data;
      w.inValue = true;
      w.value.append(at, len);
      return 0;
    };
    s.on_headers_complete = [](http_parser *p){
      // The last header has no following name to flush it.
      flushHeader(*(Work *)p->data);
      return 0;
    };
    s.on_body = [](http_parser *p, const char *at, size_t len){
      ((Work *)p->data)->body.append(at, len);
      return 0;
    };
    s.on_message_complete = [](http_parser *p){
      ++((Work *)p->data)->msgs;
      return 0;
    };
    return s;
  }

  // These callbacks treat p->data as an int, where workSettings() expects a Work, so peer() has to
  // choose both by the same flag.
  http_parser_settings tokenSettings(){
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_complete = [](http_parser *p){
      ++*(int *)p->data;
      return 0;
    };
    return s;
  }

  void peer(benchmark::State &state, const std::string &input, int expect, bool response, bool work, size_t read){
    size_t piece = pieceSize(read, input.size());
    http_parser_settings s = work ? workSettings() : tokenSettings();
    Work w;
    int count = 0;
    for (auto _ : state){
      http_parser p;
      http_parser_init(&p, response ? HTTP_RESPONSE : HTTP_REQUEST);
      // Work and its strings outlive the iteration, so only the count needs resetting here;
      // on_message_begin clears the rest.
      w.msgs = 0;
      count = 0;
      p.data = work ? (void *)&w : (void *)&count;
      size_t n = 0;
      for (size_t at = 0; at < input.size(); at += piece){
        // http_parser_execute takes a raw pointer, so the last piece has to be cut to what
        // remains.
        size_t len = std::min(piece, input.size() - at);
        n += http_parser_execute(&p, &s, input.data() + at, len);
      }
      // http_parser_execute returns the bytes it parsed, fewer than given on an error, so the sum
      // equals the input size only if every piece was accepted.
      if (n != input.size() || (work ? w.msgs : count) != expect){state.SkipWithError("peer parse failed");}
      benchmark::DoNotOptimize(w.headers);
    }
    state.SetItemsProcessed(state.iterations() * expect);
    state.SetBytesProcessed(state.iterations() * input.size());
  }

  struct BenchCase{
    const char *name;
    std::string input;
    // Has to equal the number of messages in input, as both parsers are checked against it.
    int messages;
    bool response;
  };

  const BenchCase cases[] = {
      {"Get100Pipelined", browserGets(100), 100, false},
      {"Length4KiBx100", lengthResponses(100, 4096), 100, true},
      {"Chunked1KiBx8x100", chunkedResponses(100, 8), 100, true},
      {"Headers20", manyHeaders(20), 1, false},
      {"Headers200", manyHeaders(200), 1, false},
  };

  int registerAll(){
    // Two read sizes, five cases and three parsers' runs make 30 benchmarks, with names such as
    // Headers20/reads4KiB/ours.
    for (size_t read : {(size_t)0, (size_t)4096}){
      std::string how = read ? "/reads4KiB" : "/whole";
      for (const BenchCase &c : cases){
        benchmark::RegisterBenchmark((std::string(c.name) + how + "/ours").c_str(),
                                     [&c, read](benchmark::State &s){ours(s, c.input, c.messages, read);});
        benchmark::RegisterBenchmark((std::string(c.name) + how + "/http_parser_map").c_str(),
                                     [&c, read](benchmark::State &s){peer(s, c.input, c.messages, c.response, true, read);});
        benchmark::RegisterBenchmark(
            (std::string(c.name) + how + "/http_parser_tokens").c_str(),
            [&c, read](benchmark::State &s){peer(s, c.input, c.messages, c.response, false, read);});
      }
    }
    return 0;
  }
  // Has to stay below cases: objects in one source file are initialised in order of definition,
  // and registerAll reads that array.
  const int registered = registerAll();
}// namespace

BENCHMARK_MAIN();
