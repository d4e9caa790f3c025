#!/usr/bin/python3
"""Local HTTPS server for the feed request's tests, on 127.0.0.1 only.

    server.py DIR

makes a test CA, a second CA that nothing trusts and a server certificate for 127.0.0.1 and
localhost in DIR (openssl CLI), starts the HTTPS server and a CONNECT proxy on free ports and
prints one line "HTTPS_PORT PROXY_PORT" once both listen. It runs until it is killed.

Paths of the HTTPS server:
  /body/NAME           a fixed body from BODIES
  /status/CODE         that status with a small JSON body
  /size/N, /chunked/N  a JSON text of exactly N bytes, with a length or chunked
  /gzip/N              gzip-encoded JSON text of N bytes decoded (compresses well)
  /gzip-padded/N       gzip body of exactly N bytes as sent around a tiny JSON object
  /gzip-broken         gzip header, then garbage
  /stall               head and a part of the body, then nothing
  /redirect/N          N redirects, alternating 127.0.0.1 and localhost, then a JSON object
  /headers             the request line and headers as JSON
  /cookie              sets a cookie and redirects to /headers
  /proxy-log           the targets the proxy was asked to CONNECT to
"""

import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib

OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(directory):
    """ca.pem, other-ca.pem, server.pem and server.key in directory; kept when already there."""
    path = lambda name: os.path.join(directory, name)
    if all(os.path.exists(path(n)) for n in ("ca.pem", "other-ca.pem", "server.pem", "server.key")):
        return
    os.makedirs(directory, exist_ok=True)
    with open(path("openssl.cnf"), "w") as f:
        f.write(OPENSSL_CONFIG)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name, cn in (("ca", "VELMORA Test CA"), ("other-ca", "Untrusted Test CA")):
        _openssl("req", "-x509", "-config", path("openssl.cnf"), "-extensions", "ca_ext", *ec,
                 "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "30",
                 "-subj", "/CN=" + cn)
    _openssl("req", "-new", "-config", path("openssl.cnf"), *ec, "-keyout", path("server.key"),
             "-out", path("server.csr"), "-subj", "/CN=127.0.0.1")
    _openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
             "-CAkey", path("ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
             "-days", "30", "-extfile", path("openssl.cnf"), "-extensions", "server_ext",
             "-out", path("server.pem"))


BODIES = {
    "object": '{"latest": {"version": "1.2.1", "notes": "Grüße"}, '
              '"messages": [{"id": 7, "title": "Hinweis", "ad": false, "x": [1.5, null]}]}',
    "null": "null",
    "array": " \n[]\t\r\n",
    "number": "42",
    "text": '"nur Text"',
    "bad-utf8": b'{"a": "\xff"}',
    "trailing": "{}x",
    "empty": "",
    "deep": "[" * 200 + "]" * 200,
}


def json_text(n):
    """A JSON text of exactly n bytes (n >= 2)."""
    return b'"' + b"a" * (n - 2) + b'"'


def padded_gzip(n):
    """A gzip member of exactly n bytes around a tiny JSON object: the header's comment pads it."""
    payload = b'{"gzip": true}'
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = deflate.compress(payload) + deflate.flush()
    trailer = struct.pack("<II", zlib.crc32(payload), len(payload))
    comment_length = n - 10 - 1 - len(raw) - len(trailer)
    assert comment_length >= 0
    header = b"\x1f\x8b\x08\x10" + b"\0\0\0\0" + b"\x00\xff"  # FLG.FCOMMENT
    return header + b"c" * comment_length + b"\0" + raw + trailer


class ProxyLog:
    lock = threading.Lock()
    targets = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, status=200, headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def other_origin(self):
        host = self.headers.get("Host", "").rsplit(":", 1)[0]
        other = "localhost" if host == "127.0.0.1" else "127.0.0.1"
        return "https://%s:%d" % (other, self.server.server_address[1])

    def do_GET(self):
        parts = self.path.split("/")[1:]
        route, arg = parts[0], (parts[1] if len(parts) > 1 else "")
        if route == "body" and arg in BODIES:
            self.send_body(BODIES[arg])
        elif route == "status":
            self.send_body(json.dumps({"status": int(arg)}), status=int(arg))
        elif route == "size":
            self.send_body(json_text(int(arg)))
        elif route == "chunked":
            self.send_chunked(json_text(int(arg)))
        elif route == "gzip":
            self.send_body(gzip.compress(json_text(int(arg))),
                           headers=[("Content-Encoding", "gzip")])
        elif route == "gzip-padded":
            self.send_body(padded_gzip(int(arg)), headers=[("Content-Encoding", "gzip")])
        elif route == "gzip-broken":
            self.send_body(b"\x1f\x8b\x08\x00\0\0\0\0\x00\xffnot deflate at all",
                           headers=[("Content-Encoding", "gzip")])
        elif route == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"a": "aaa')
            self.wfile.flush()
            time.sleep(60)
        elif route == "redirect":
            n = int(arg)
            if n == 0:
                self.send_body('{"redirected": true}')
            else:
                self.send_body("", status=302,
                               headers=[("Location", "%s/redirect/%d" % (self.other_origin(), n - 1))])
        elif route == "headers":
            self.send_body(json.dumps({"path": self.path, "headers": list(self.headers.items())}))
        elif route == "cookie":
            self.send_body("", status=302, headers=[("Set-Cookie", "session=1; Path=/"),
                                                    ("Location", "/headers")])
        elif route == "proxy-log":
            with ProxyLog.lock:
                self.send_body(json.dumps(ProxyLog.targets))
        else:
            self.send_body('{"error": "unknown path"}', status=404)

    def send_chunked(self, body):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(0, len(body), 16384):
            chunk = body[i:i + 16384]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")


class HttpsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, directory):
        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(directory, "server.pem"),
                                os.path.join(directory, "server.key"))
        self.socket = context.wrap_socket(self.socket, server_side=True)


class ProxyHandler(socketserver.BaseRequestHandler):
    """A CONNECT proxy that tunnels to this machine only; other targets get 502."""

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(request_line) != 3 or request_line[0] != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = request_line[1]
        with ProxyLog.lock:
            ProxyLog.targets.append(target)
        host, _, port = target.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.request, upstream]
        try:
            while True:
                readable, _, _ = select.select(ends, [], [], 30)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    directory = sys.argv[1]
    make_certificates(directory)
    https = HttpsServer(directory)
    proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    print(https.server_address[1], proxy.server_address[1], flush=True)
    https.serve_forever()


if __name__ == "__main__":
    main()
