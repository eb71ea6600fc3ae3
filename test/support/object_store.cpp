#include "test/support/object_store.h"
#include "lib/downloader.h"
#include <cstdlib>

namespace{
  const char *script = R"PY(
import base64, hashlib, hmac, http.server, re, socketserver, threading, time, urllib.parse
SUB = {'acl', 'lifecycle', 'location', 'logging', 'notification', 'partNumber', 'policy', 'requestPayment',
       'torrent', 'uploadId', 'uploads', 'versionId', 'versioning', 'versions', 'website'}
LOG = []
OBJ = {}
COUNTS = {}
LOCK = threading.Lock()
QUIT = threading.Event()
def data(n):
    return bytes((i * 13 + i // 253) % 256 for i in range(n))
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def send(self, code, body=b'', headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
    def signed(self):
        u = urllib.parse.urlsplit(self.path)
        subs = sorted((k, v) for k, v in urllib.parse.parse_qsl(u.query, keep_blank_values=True)
                      if k in SUB or k.startswith('response-'))
        res = u.path
        if subs:
            res += '?' + '&'.join(k + ('=' + v if v else '') for k, v in subs)
        text = '%s\n\n\n%s\n%s' % (self.command, self.headers.get('Date', ''), res)
        mac = hmac.new(SECRET.encode(), text.encode(), hashlib.sha1).digest()
        return self.headers.get('Authorization') == 'AWS %s:%s' % (KEY, base64.b64encode(mac).decode())
    def serve(self, body):
        rng = self.headers.get('Range')
        start = int(re.match(r'bytes=(\d+)-', rng).group(1)) if rng else 0
        if rng:
            return self.send(206, body[start:], [('Accept-Ranges', 'bytes'),
                             ('Content-Range', 'bytes %d-%d/%d' % (start, len(body) - 1, len(body)))])
        return self.send(200, body, [('Accept-Ranges', 'bytes')])
    def record(self):
        if not self.path.startswith('/_'):
            with LOCK:
                LOG.append('%s %s %s\n' % (self.command, self.path, self.headers.get('Range', '-')))
    def do_PUT(self):
        self.record()
        body = b''
        if self.headers.get('Transfer-Encoding') == 'chunked':
            while True:
                size = int(self.rfile.readline().split(b';')[0], 16)
                chunk = self.rfile.read(size + 2)
                if not size:
                    break
                body += chunk[:-2]
        else:
            body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        p = urllib.parse.urlsplit(self.path).path
        if p.startswith('/silent'):
            time.sleep(7)
            return
        if p.startswith('/s3/') and not self.signed():
            return self.send(403, b'SignatureDoesNotMatch')
        with LOCK:
            OBJ[p] = body
        self.send(201, b'stored %d' % len(body))
    def do_HEAD(self):
        self.do_GET()
    def do_GET(self):
        self.record()
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        p = u.path
        n = int(q.get('size', '1000'))
        head = self.command == 'HEAD'
        if p == '/_log':
            with LOCK:
                out = ''.join(LOG)
                LOG.clear()
            return self.send(200, out.encode())
        if p == '/_quit':
            QUIT.set()
            return self.send(200)
        if p.startswith('/_obj/'):
            with LOCK:
                return self.send(200, OBJ.get(p[5:], b''))
        if p.startswith('/s3/'):
            if not self.signed():
                return self.send(403, b'<Error>SignatureDoesNotMatch</Error>')
            with LOCK:
                body = OBJ.get(p, data(n))
            return self.serve(body)
        if p == '/r':
            return self.serve(data(n))
        if p == '/h405':
            return self.send(405, b'') if head else self.send(200, data(n))
        if p == '/g404':
            if head:
                return self.send(200, data(n), [('Accept-Ranges', 'bytes')])
            return self.send(404, b'<html>error page</html>')
        if p == '/big':
            if head:
                self.send_response(200)
                self.send_header('Accept-Ranges', 'bytes')
                self.send_header('Content-Length', '5368709120')
                self.end_headers()
                return
            return self.send(404, b'gone')
        if p == '/fail':
            if head:
                return self.send(200, data(n), [('Accept-Ranges', 'bytes')])
            self.close_connection = True
            return
        if p == '/drop':
            if head:
                return self.serve(data(n))
            rng = self.headers.get('Range')
            start = int(re.match(r'bytes=(\d+)-', rng).group(1)) if rng else 0
            with LOCK:
                COUNTS[self.path] = COUNTS.get(self.path, 0) + 1
                drop = COUNTS[self.path] == int(q.get('nth', '1'))
            # from=N: drop the answer to the request starting at byte N (a
            # request the client gave up before it was read is not counted).
            if 'from' in q:
                drop = start == int(q['from'])
            if not drop:
                return self.serve(data(n))
            self.send_response(206 if rng else 200)
            self.send_header('Accept-Ranges', 'bytes')
            if rng:
                self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, n - 1, n))
            self.send_header('Content-Length', str(n - start))
            self.end_headers()
            self.wfile.write(data(n)[start:start + int(q.get('at', '100'))])
            self.wfile.flush()
            self.connection.shutdown(2)
            self.close_connection = True
            return
        return self.send(404, b'no such object')
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    def handle_error(self, request, address):
        pass
s = S(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
threading.Thread(target=s.serve_forever, daemon=True).start()
QUIT.wait(300)
)PY";

  std::string fetch(int port, const std::string &path){
    HTTP::Downloader d;
    d.retryCount = 1;
    if (!d.get("http://127.0.0.1:" + std::to_string(port) + path)){return "";}
    return d.const_data();
  }
}// namespace

namespace TestSupport{
  const char *const ObjectStore::key = "AKIDVORNTEST";
  const char *const ObjectStore::secret = "s3cr/t+Key";

  ObjectStore::ObjectStore(){
    peer.reset(new PyPeer(std::string("KEY = '") + key + "'\nSECRET = '" + secret + "'\n" + script));
    port = atoi(peer->line().c_str());
  }

  ObjectStore::~ObjectStore(){
    if (port){fetch(port, "/_quit");}
  }

  std::string ObjectStore::url(const std::string &path) const{
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  std::string ObjectStore::s3Url(const std::string &path) const{
    return std::string("s3+http://") + key + ":s3cr%2Ft%2BKey@127.0.0.1:" + std::to_string(port) + "/s3" + path;
  }

  std::string ObjectStore::takeLog(){return fetch(port, "/_log");}

  std::string ObjectStore::objectBytes(size_t n){
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i){s[i] = (char)((i * 13 + i / 253) % 256);}
    return s;
  }
}// namespace TestSupport
