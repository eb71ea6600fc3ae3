#include "test/support/http_scenarios.h"
#include "lib/http_parser.h"
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace{
  // The path selects the behaviour, and an unknown GET path gets 200 with the path echoed in
  // X-Path. Handler threads share LOG and COUNTS, so both are touched only under LOCK. The /drop
  // paths cut the connection on the first request for a given path and query, after "at" bytes, so
  // a test that needs a fresh cut must vary the query. For size=1000 and a retry from byte 100,
  // /drop answers 206 with bytes 100-999/1000, while /drop200 ignores the range and sends the
  // whole body. The script ends on /_quit or after 300 seconds.
  const char *script = R"PY(
import base64, hashlib, http.server, re, socketserver, threading, time, urllib.parse
LOG = []
QUIT = threading.Event()
LOCK = threading.Lock()
COUNTS = {}
def data(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def record(self):
        if self.path.startswith('/_'):
            return
        with LOCK:
            LOG.append(self.requestline + '\n' + ''.join('%s: %s\n' % (k, v) for k, v in self.headers.items()) + '\n')
    def send(self, code, body=b'', headers=(), reason=None):
        self.send_response(code, reason)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
    def count(self, key):
        with LOCK:
            COUNTS[key] = COUNTS.get(key, 0) + 1
            return COUNTS[key]
    def handle_expect_100(self):
        p = self.path
        if p.startswith('/put417'):
            self.send_response_only(417)
            self.end_headers()
            return False
        if p.startswith('/putsilent'):
            time.sleep(7)
            return False
        if p.startswith('/putsplit'):
            self.wfile.write(b'HTTP/1.1 1')
            self.wfile.flush()
            time.sleep(0.3)
            self.wfile.write(b'00 Continue\r\n\r\n')
            self.wfile.flush()
            return True
        if p.startswith('/putline'):
            q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(p).query))
            self.wfile.write(q['line'].encode() + b'\r\n\r\n')
            self.wfile.flush()
            return False
        return super().handle_expect_100()
    def do_PUT(self):
        self.record()
        body = b''
        while True:
            size = int(self.rfile.readline().split(b';')[0], 16)
            chunk = self.rfile.read(size + 2)
            if not size:
                break
            body += chunk[:-2]
        self.send(201, body)
    def do_POST(self):
        self.record()
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n)
        u = urllib.parse.urlsplit(self.path)
        if u.path == '/post302':
            self.send(302, b'moved', [('Location', '/post')])
        else:
            self.send(200, b'%d:' % n + hashlib.sha256(body).hexdigest().encode())
    def do_HEAD(self):
        self.do_GET()
    def do_GET(self):
        self.record()
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        p = u.path
        if self.path.startswith('http://'):
            auth = self.headers.get('Proxy-Authorization')
            if not auth:
                return self.send(407, b'', [('Proxy-Authenticate', 'Basic realm="proxy"')])
            return self.send(200, ('%s|%s' % (self.path, auth)).encode())
        if p == '/_quit':
            QUIT.set()
            return self.send(200, b'bye')
        if p == '/_log':
            with LOCK:
                out = ''.join(LOG)
                LOG.clear()
            return self.send(200, out.encode())
        if p == '/interim':
            self.wfile.write(b'HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n')
            return self.send(200, b'final')
        if p == '/badrange' and self.headers.get('Range'):
            n = int(q.get('size', '1000'))
            return self.send(206, data(n), [('Accept-Ranges', 'bytes'), ('Content-Range', 'bytes 0-%d/%d' % (n - 1, n))])
        if p in ('/file', '/drop', '/drop200', '/badrange'):
            n = int(q.get('size', '1000'))
            body = data(n)
            start = 0
            rng = self.headers.get('Range')
            if rng and p != '/drop200':
                start = int(re.match(r'bytes=(\d+)-', rng).group(1))
            if p != '/file' and self.count(p + self.path) == 1:
                # Headers for the whole body, then only part of it.
                self.send_response(200)
                self.send_header('Accept-Ranges', 'bytes')
                self.send_header('Content-Length', str(n))
                self.end_headers()
                self.wfile.write(body[:int(q.get('at', '100'))])
                self.wfile.flush()
                self.connection.shutdown(2)
                self.close_connection = True
                return
            if start:
                return self.send(206, body[start:], [('Accept-Ranges', 'bytes'),
                                 ('Content-Range', 'bytes %d-%d/%d' % (start, n - 1, n))])
            return self.send(200, body, [('Accept-Ranges', 'bytes')])
        if p == '/redir':
            return self.send(302, b'redirect page', [('Location', 'file?size=300')])
        if p == '/nolocation':
            return self.send(302, b'')
        if p == '/away':
            return self.send(302, b'', [('Location', q['to'])])
        if p == '/cookie':
            return self.send(200, b'c', [('Set-Cookie', 'a=b; Path=/')])
        if p == '/cookieaway':
            return self.send(302, b'', [('Set-Cookie', 'k=v; Path=/'), ('Location', q['to'])])
        if p == '/basic':
            want = 'Basic ' + base64.b64encode(b'user:pass').decode()
            if self.headers.get('Authorization') != want:
                return self.send(401, b'no', [('WWW-Authenticate', 'Basic realm="vorn"')])
            return self.send(200, b'basic ok')
        if p == '/digest':
            a = self.headers.get('Authorization', '')
            f = dict(re.findall(r'(\w+)="?([^",]*)"?', a))
            ok = False
            if a.startswith('Digest ') and f.get('uri') == self.path:
                ha1 = md5('user:vorn:pass')
                ha2 = md5(self.command + ':' + f['uri'])
                ok = f['response'] == md5(':'.join([ha1, 'n0nce', f['nc'], f['cnonce'], 'auth', ha2]))
            if not ok:
                return self.send(401, b'', [('WWW-Authenticate', 'Digest realm="vorn", qop="auth", nonce="n0nce"')])
            return self.send(200, b'digest ok')
        if p == '/slow':
            # count bytes every 0.5 s, for 'secs' seconds
            n, secs = int(q.get('every', '100')), float(q.get('secs', '3'))
            steps = int(secs * 2)
            self.send_response(200)
            self.send_header('Content-Length', str(n * steps))
            self.end_headers()
            for i in range(steps):
                self.wfile.write(b's' * n)
                self.wfile.flush()
                time.sleep(0.5)
            return
        if p == '/silent':
            time.sleep(float(q.get('secs', '10')))
            return
        if p == '/http10':
            self.protocol_version = 'HTTP/1.0'
            return self.send(200, b'old')
        if p == '/badstatus':
            self.wfile.write(b'HTTP/1.1 abc Bad\r\nContent-Length: 0\r\n\r\n')
            return
        return self.send(200, b'plain', [('X-Path', self.path)])
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    def handle_error(self, request, address):
        pass  # clients that leave early are part of the scenarios
    allow_reuse_address = False
a = S(('127.0.0.1', 0), H)
if CERT:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    a.socket = ctx.wrap_socket(a.socket, server_side=True)
b = S(('127.0.0.2', 0), H)
print(a.server_address[1], b.server_address[1], flush=True)
for s in (a, b):
    threading.Thread(target=s.serve_forever, daemon=True).start()
QUIT.wait(300)
)PY";
}// namespace

namespace TestSupport{
  HttpScenarios::HttpScenarios(const std::string &cert, const std::string &key) : tls(!cert.empty()){
    // Both paths are pasted into single-quoted Python literals ahead of the script, so they must
    // not contain quotes or backslashes. An empty cert is false in Python and leaves the first
    // listener without TLS.
    peer.reset(new PyPeer("CERT = '" + cert + "'\nKEY = '" + key + "'\n" + script));
    std::string ports = peer->line();
    port = atoi(ports.c_str());
    // For a line such as "40001 40002", atoi stops at the space for the first port and the second
    // is read from just after it. Without a space otherPort becomes 0, and the destructor then
    // sends no quit request.
    size_t sp = ports.find(' ');
    otherPort = sp == std::string::npos ? 0 : atoi(ports.c_str() + sp + 1);
  }

  namespace{
    /// One plain GET on a connection of its own; the body.
    std::string fetch(int port, const std::string &path, bool other){
      Socket::Connection c(other ? "127.0.0.2" : "127.0.0.1", port, false);
      // A failed connection gives the same empty string as an empty body, so callers cannot tell
      // the two apart.
      if (!c.connected()){return "";}
      HTTP::Parser req;
      req.url = path;
      req.putHeader("Host", "127.0.0.1");
      req.transmitRequest(c, 0, 0, true);
      HTTP::Parser res;
      // Runs until the response is complete. The connected check ends the loop when the server
      // closes early, and the body is then whatever was parsed by that point.
      while (!res.readFrom(c) && c.connected()){c.spool();}
      return res.body;
    }
  }// namespace

  HttpScenarios::~HttpScenarios(){
    // This runs before the members are destroyed, so the peer still exists to receive the request.
    // It sets the script's QUIT event, which ends the main thread and the daemon threads with it.
    if (otherPort){fetch(otherPort, "/_quit", true);}
  }

  // The server empties its log as it answers, so a call returns only the requests since the
  // previous one, from both listeners together. An entry is the request line, the headers and a
  // blank line.
  std::string HttpScenarios::takeLog(){return fetch(otherPort, "/_log", true);}

  std::string HttpScenarios::url(const std::string &path, bool other) const{
    // The path is appended as it stands and must begin with a slash. The second listener stays
    // plain HTTP even when the first uses TLS.
    if (other){return "http://127.0.0.2:" + std::to_string(otherPort) + path;}
    // With TLS the URL names localhost instead of the address, so a client that verifies the
    // certificate needs it to cover that name.
    return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + path;
  }

  std::string HttpScenarios::fileBytes(size_t n){
    std::string s(n, 0);
    // Must stay the same formula as data() in the script, or body comparisons fail. The term i * 7
    // alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0 but
    // byte 256 is (1792 + 1) % 256 = 1. Data taken from the wrong offset is therefore more likely
    // to show.
    for (size_t i = 0; i < n; ++i){s[i] = (char)((i * 7 + i / 251) % 256);}
    return s;
  }
}// namespace TestSupport
