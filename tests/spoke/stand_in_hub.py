#!/usr/bin/env python3
"""A stand-in hub for the spoke's tests, on 127.0.0.1 at a free port.

Answers GET /update/info with {"version": ...} (plain) and the enveloped
ping, GET /sync/ping: the body must be an envelope that opens under --token
(else 401); the answer is an enveloped JSON object. Every answer to an
envelope that opened carries X-Link-Answer, binding it to the request as the
README's link section says. Prints "port <n>" on one line once listening.
With --log, every request is appended there as one JSON line (method, path,
x-machine-id, content-type, x-change-id, the opened body without its binding
member, that member as "binding", and "at", when it arrived in seconds on a
monotonic clock) before it is answered.

Switches:
  --version TEXT       the version that /update/info reports (default 0.1.0)
  --info-status N      answer /update/info with this status and an empty body
  --info-body TEXT     answer /update/info 200 with this raw body
  --token TEXT         the hub's network access token
  --port N             listen on this port (default: any free one)
  --control FILE       a JSON object re-read on every request, so a test can
                       change the hub between passes. Members (all optional):
                         "version"        what /update/info reports
                         "ping_status"    the status of the enveloped ping
                         "write_statuses" statuses for the changes sent to
                                          other routes, in arrival order since
                                          the control last changed (200 once
                                          the list is used up)
                         "pull_status"    the status of GET /sync/pull
                         "pull_plain"     the snapshot text, sealed as the answer
                         "pull_raw"       an answer body sent as it is
                         "pull_hostile"   "endless": an envelope that never
                                          ends, as fast as it is taken;
                                          "drip": one byte a second
                         "pull_delay"     seconds to wait before answering
                                          the pull
                         "write_raw"      a body sent as it is with each
                                          2xx answer to a change
                         "admit_any"      true: a peer that does not know
                                          the token, admitting every body
                         "ping_raw"       with admit_any, the ping's 200
                                          answer body as it is (default none)
                         "unbound"        true: answers carry no X-Link-Answer
                         "pull_unbound"   true: the pull's answer carries none
"""
import argparse
import hashlib
import hmac
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control_file import ControlFile  # noqa: E402
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def key_of(token):
    return hashlib.sha256(token.encode("utf-8")).digest()


def seal(text, token):
    nonce = os.urandom(12)
    sealed = AESGCM(key_of(token)).encrypt(nonce, text.encode("utf-8"), None)
    return json.dumps({"nonce": nonce.hex(), "ciphertext": sealed.hex()}, separators=(",", ":"))


def open_envelope(body, token):
    """The opened text and the envelope's nonce, or (None, None) when the
    body is no envelope under token."""
    try:
        env = json.loads(body)
        nonce = bytes.fromhex(env["nonce"])
        sealed = bytes.fromhex(env["ciphertext"])
        return AESGCM(key_of(token)).decrypt(nonce, sealed, None).decode("utf-8"), nonce.hex()
    except (ValueError, KeyError, TypeError, InvalidTag):
        return None, None


BINDING = '{"_link":'


def take_binding(text):
    """The body without its leading binding member, and the member (None
    when there is none)."""
    if text is None or not text.startswith(BINDING):
        return text, None
    member, end = json.JSONDecoder().raw_decode(text, len(BINDING))
    rest = text[end:]
    return ("{" + rest[1:] if rest.startswith(",") else "{" + rest), member


def answer_binding(token, request_nonce, status, body):
    """X-Link-Answer for an answer with this status and body."""
    try:
        answer_nonce = json.loads(body)["nonce"].lower() if body else ""
    except (ValueError, KeyError, TypeError, AttributeError):
        answer_nonce = ""
    key = hmac.new(key_of(token), b"kestrova link answer", hashlib.sha256).digest()
    now = int(time.time())
    message = f"{request_nonce.lower()}\n{status}\n{now}\n{answer_nonce}".encode()
    return f"{now} " + hmac.new(key, message, hashlib.sha256).hexdigest()


def make_handler(args):
    state = {"writes": 0}
    control = ControlFile(args.control, lambda: state.update(writes=0)).read

    class Hub(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body=b"", content_type="application/json"):
            self.send_response(status)
            ctl = control()
            bound = not ctl.get("unbound") and not (self.path == "/sync/pull" and ctl.get("pull_unbound"))
            if self.request_nonce and bound:
                self.send_header("X-Link-Answer", answer_binding(args.token, self.request_nonce, status, body))
            if body:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def hostile(self, how):
            # No length: the answer lasts until the spoke gives up.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(('{"nonce":"' + "00" * 12 + '","ciphertext":"').encode())
                piece = b"00" * 32768 if how == "endless" else b"0"
                while True:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    if how != "endless":
                        time.sleep(1)
            except OSError:
                pass

        def record(self, opened, binding=None):
            if not args.log:
                return
            line = {
                "binding": binding,
                "at": time.monotonic(),
                "method": self.command,
                "path": self.path,
                "x-machine-id": self.headers.get("X-Machine-ID"),
                "content-type": self.headers.get("Content-Type"),
                "x-change-id": self.headers.get("X-Change-ID"),
                "body": opened,
            }
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            ctl = control()
            opened, self.request_nonce = open_envelope(raw, args.token)
            opened, binding = take_binding(opened)
            if self.command != "GET" or self.path not in ("/update/info", "/sync/ping", "/sync/pull"):
                self.record(opened, binding)
                if opened is None and not ctl.get("admit_any"):
                    self.answer(401)
                    return
                statuses = ctl.get("write_statuses", [])
                n = state["writes"]
                state["writes"] += 1
                status = statuses[n] if n < len(statuses) else 200
                body = ctl.get("write_raw", "") if 200 <= status <= 299 else ""
                self.answer(status, body.encode("utf-8"))
                return
            if self.path == "/sync/pull":
                self.record(opened, binding)
                time.sleep(ctl.get("pull_delay", 0))
                if opened is None:
                    self.answer(401)
                elif ctl.get("pull_status"):
                    self.answer(ctl["pull_status"])
                elif ctl.get("pull_hostile"):
                    self.hostile(ctl["pull_hostile"])
                elif "pull_raw" in ctl:
                    self.answer(200, ctl["pull_raw"].encode("utf-8"))
                else:
                    self.answer(200, seal(ctl.get("pull_plain", ""), args.token).encode("utf-8"))
                return
            if self.path == "/update/info":
                self.record(None)
                if "version" in ctl:
                    self.answer(200, json.dumps({"version": ctl["version"]}).encode("utf-8"))
                elif args.info_status:
                    self.answer(args.info_status)
                elif args.info_body is not None:
                    self.answer(200, args.info_body.encode("utf-8"))
                else:
                    self.answer(200, json.dumps({"version": args.version}).encode("utf-8"))
            elif self.path == "/sync/ping":
                self.record(opened, binding)
                if ctl.get("admit_any"):
                    self.answer(200, ctl.get("ping_raw", "").encode("utf-8"))
                elif opened is None:
                    self.answer(401)
                elif ctl.get("ping_status"):
                    self.answer(ctl["ping_status"])
                else:
                    self.answer(200, seal('{"pong":true}', args.token).encode("utf-8"))

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    return Hub


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--version", default="0.1.0")
    p.add_argument("--info-status", type=int, default=0)
    p.add_argument("--info-body")
    p.add_argument("--token", required=True)
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args))
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
