#!/usr/bin/env python3
"""A stand-in release feed on 127.0.0.1 at a free port, for the updater's tests,
and a stand-in for a hub's plain update routes, for the installer hand-out's.

Serves the files of --dir: GET /feed answers feed.json (or 204 when there is
no such file), GET /endless a body of zeros that goes on until the client
stops reading, any other GET /.../<name> the bytes of the file <name> (so
/update/info serves "info" and /update/download/windows "windows"), with
<name>.minisig, when there is one, Base64-encoded in X-Minisign-Signature as
a hub sends it; else 404. Prints "port <n>" once listening.
"""
import argparse
import base64
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path == "/endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = bytes(1 << 20)
                try:
                    while True:
                        self.wfile.write(chunk)
                except OSError:
                    pass
                return
            name = "feed.json" if self.path == "/feed" else self.path.lstrip("/")
            path = os.path.join(args.dir, os.path.basename(name))
            if not os.path.isfile(path):
                self.send_response(204 if self.path == "/feed" else 404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            if os.path.isfile(path + ".minisig"):
                with open(path + ".minisig", "rb") as f:
                    self.send_header("X-Minisign-Signature", base64.b64encode(f.read()).decode())
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
