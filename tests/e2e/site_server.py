#!/usr/bin/python3
"""The product web site as the window tests need it, over HTTPS on 127.0.0.1.

    site_server.py DIR PORT

makes a fresh test CA and a server certificate in DIR (the feed tests' make_certificates), serves
FEED as "/update.json" with the site's address filled in, appends one line per request to
DIR/requests.log ("GET <path> <user agent>") and prints "ready" once it listens (waiting up to a
minute while another test run holds the port). It runs until it is killed.
"""

import errno
import http.server
import json
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "feed"))
from server import make_certificates  # noqa: E402

# A newer version, an advertisement and a notice that pass, and two messages that do not.
FEED = {
    "latest": {
        "version": "9.9.9",
        "download": "{site}/download/velmora-9.9.9.deb",
        "url": "{site}/neu.html",
        "notes": "Leiser rechnen, lauter hören.",
    },
    "messages": [
        {"id": "e2e-wartung", "title": "Wartung am Samstag",
         "text": "Die Seite ist kurz nicht erreichbar.", "url": "{site}/wartung.html"},
        {"id": "e2e-spaeter", "title": "Nur für Version 10", "min_version": "10.0.0"},
        {"id": "e2e-vorbei", "title": "Längst vorbei", "until": "2000-01-01"},
        {"id": "e2e-kopfhoerer", "ad": True, "title": "Studiokopfhörer",
         "text": "Hört, was ihr mastert.", "url": "{site}/kopfhoerer.html", "cta": "Ansehen",
         "sponsor": "Klangwerk"},
    ],
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b""
    log_path = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.log_path, "a") as log:
            log.write("GET %s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        if self.path != "/update.json":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)


def main():
    directory, port = sys.argv[1], int(sys.argv[2])
    make_certificates(directory)
    site = "https://127.0.0.1:%d" % port
    Handler.body = json.dumps(FEED, ensure_ascii=False).replace("{site}", site).encode()
    Handler.log_path = os.path.join(directory, "requests.log")
    # The port is fixed (it is built into the driver): while another test run holds it, wait.
    deadline = time.monotonic() + 60
    while True:
        try:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"),
                            os.path.join(directory, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
