#!/usr/bin/env python3
"""A stand-in for the maker's cloud backup service, on 127.0.0.1 at a free port.

POST /api/backup/upload {"fileName": name} and POST /api/backup/download
{"prefix": p} need "Authorization: Bearer <--secret>" (else 401 with
{"error": "Unauthorized"}) and answer {"url": presigned address}. The
address is /objects/<name>?sig=<hmac>; PUT stores the body under --store
(needs Content-Length), GET answers it (404 when absent). A download
request picks the object under the prefix with the largest time in its
name (kestrova_backup_<time>.db.enc); with none, an address that answers 404.
Prints "port <n>" once listening. Every request is appended to --log as one
JSON line (method, path, header names, authorization, content-type,
content-length, the JSON body of API requests, stored bytes of a PUT).

Fault switches, set with POST /control {...} (merged; {"reset": true} clears):
  presign_status, presign_body   answer API requests with this status/raw body
  put_status                     answer PUTs with this status (nothing stored)
  put_delay                      wait this many seconds before reading a PUT's body
  put_drop                       close PUTs without reading or answering them
  get_status                     answer GETs with this status
  get_cut                        send only this many body bytes of a GET, then close
  drop                           close API requests without any answer
  get_drop                       close GETs without any answer
"""
import argparse
import hashlib
import hmac
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGNING_KEY = os.urandom(32)
CHUNK = 1 << 20


def sign(name):
    return hmac.new(SIGNING_KEY, name.encode("utf-8"), hashlib.sha256).hexdigest()


def make_handler(args, faults, lock):
    def stored_path(name):
        return os.path.join(args.store, urllib.parse.quote(name, safe=""))

    def newest(prefix):
        best = None
        for f in os.listdir(args.store):
            name = urllib.parse.unquote(f)
            if not name.startswith(prefix):
                continue
            m = re.search(r"kestrova_backup_(\d+)\.db\.enc$", name)
            key = (int(m.group(1)) if m else -1, name)
            if best is None or key > best[0]:
                best = (key, name)
        return best[1] if best else None

    class Cloud(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def fault(self, name):
            with lock:
                return faults.get(name)

        def record(self, **extra):
            line = {
                "method": self.command,
                # As sent: http.server folds a leading "//" in self.path.
                "path": self.requestline.split(" ")[1].split("?", 1)[0],
                "headers": sorted(k.lower() for k in self.headers.keys()),
                "authorization": self.headers.get("Authorization"),
                "content-type": self.headers.get("Content-Type"),
                "content-length": self.headers.get("Content-Length"),
            }
            line.update(extra)
            with lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")

        def answer(self, status, body=b"", content_type="application/json"):
            self.send_response(status)
            if body:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def answer_json(self, status, obj):
            self.answer(status, json.dumps(obj).encode("utf-8"))

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def object_name(self):
            parts = urllib.parse.urlsplit(self.path)
            if not parts.path.startswith("/objects/"):
                return None, False
            name = urllib.parse.unquote(parts.path[len("/objects/"):])
            sig = urllib.parse.parse_qs(parts.query).get("sig", [""])[0]
            return name, hmac.compare_digest(sig, sign(name))

        def address(self, name):
            host, port = self.server.server_address[:2]
            return "http://%s:%d/objects/%s?sig=%s" % (host, port, urllib.parse.quote(name, safe=""), sign(name))

        def do_POST(self):
            raw = self.read_body()
            if self.path == "/control":
                update = json.loads(raw or b"{}")
                with lock:
                    if update.pop("reset", False):
                        faults.clear()
                    faults.update(update)
                return self.answer(204)
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            self.record(body=body)
            if self.fault("drop"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if self.fault("presign_status") is not None or self.fault("presign_body") is not None:
                text = self.fault("presign_body") or ""
                return self.answer(self.fault("presign_status") or 200, text.encode("utf-8"), "text/html")
            if self.headers.get("Authorization") != "Bearer " + args.secret:
                return self.answer_json(401, {"error": "Unauthorized"})
            if self.path == "/api/backup/upload" and isinstance(body, dict) and isinstance(body.get("fileName"), str):
                return self.answer_json(200, {"url": self.address(body["fileName"])})
            if self.path == "/api/backup/download" and isinstance(body, dict) and isinstance(body.get("prefix"), str):
                name = newest(body["prefix"]) or body["prefix"] + "none"
                return self.answer_json(200, {"url": self.address(name)})
            return self.answer_json(400, {"error": "Bad request"})

        def do_PUT(self):
            name, signed = self.object_name()
            length = self.headers.get("Content-Length")
            if not signed or length is None:
                self.read_body()
                self.record(stored=None)
                return self.answer(403 if not signed else 411)
            if self.fault("put_drop"):
                self.record(stored=None)
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if self.fault("put_delay"):
                time.sleep(float(self.fault("put_delay")))
            status = self.fault("put_status")
            if status:
                self.read_body()
                self.record(stored=None)
                return self.answer(status)
            left = int(length)
            tmp = stored_path(name) + ".part"
            with open(tmp, "wb") as f:
                while left > 0:
                    piece = self.rfile.read(min(CHUNK, left))
                    if not piece:
                        break
                    f.write(piece)
                    left -= len(piece)
            if left:
                os.unlink(tmp)
                self.record(stored=None)
                self.close_connection = True
                return
            os.replace(tmp, stored_path(name))
            self.record(stored=int(length), name=name)
            self.answer(200)

        def do_GET(self):
            name, signed = self.object_name()
            self.record(name=name)
            if self.fault("get_drop"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            status = self.fault("get_status")
            if status:
                return self.answer(status, b"<Error>no</Error>", "application/xml")
            if not signed:
                return self.answer(403)
            path = stored_path(name) if name is not None else None
            if not path or not os.path.isfile(path):
                return self.answer(404, b"<Error>NoSuchKey</Error>", "application/xml")
            size = os.path.getsize(path)
            cut = self.fault("get_cut")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            with open(path, "rb") as f:
                while True:
                    piece = f.read(CHUNK)
                    if not piece:
                        break
                    if cut is not None and sent + len(piece) > cut:
                        self.wfile.write(piece[: cut - sent])
                        self.close_connection = True
                        return
                    self.wfile.write(piece)
                    sent += len(piece)

    return Cloud


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--secret", required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    os.makedirs(args.store, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args, {}, threading.Lock()))
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
