#!/usr/bin/env python3
"""A proxy between a spoke and its hub on 127.0.0.1 that loses, records,
replays or alters what passes, as a hostile or unlucky network would.

Every request is passed to the hub at --hub-port and its answer passed
back, except the first request whose method and path are --drop
("PATCH /inventory/V1"): that one reaches the hub, and the hub's answer is
read and thrown away while the spoke's connection is closed, as when the
link breaks after the hub has committed. Prints "port <n>" once listening
and "dropped <method> <path>" when it has dropped an answer.

With --control FILE, a JSON object re-read on every request (all members
optional):
  "drop"        "<METHOD> <path>": drop that request's answer, as --drop,
                "drop_times" times (default 1) since the control last changed
  "record"      a file: each request and its answer appended as one JSON
                line (method, path, headers, body, status, answer_headers,
                answer) as they passed
  "serve"       {"<METHOD> <path>" or "*": {"status", "headers", "body"}}:
                answered so without asking the hub
  "rewrite"     {"<METHOD> <path>": "<other path>"}: sent to the hub there
  "change_id"   null: X-Change-ID taken out; a text: put in its place
  "delay"       {"<METHOD> <path>": seconds}: held that long before it is
                passed to the hub (a slow link)
  "headers"     {"<name>": "<value>"}: each put in place of the header of
                that name (any case) on every request
  "copy"        {"<METHOD> <path>": [<ms>, ...]}: the first such request
                since the control last changed is also sent to the hub as
                it is, once after each delay (counted from when the
                original went on), on connections of their own; with
                "record", each copy's answer is appended as a line with
                "copy_of" (the request line), "delay" and "status"
"""
import argparse
import http.client
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control_file import ControlFile  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub-port", type=int, required=True)
    p.add_argument("--drop")
    p.add_argument("--control")
    args = p.parse_args()
    state = {"dropped": 0, "copied": False}
    control_file = ControlFile(args.control, lambda: state.update(dropped=0, copied=False))
    lock = threading.Lock()

    def control():
        if not args.control:
            return {"drop": args.drop} if args.drop else {}
        return control_file.read()

    def send_copy(record, line, delay, method, path, body, headers):
        time.sleep(delay / 1000)
        hub = http.client.HTTPConnection("127.0.0.1", args.hub_port, timeout=60)
        try:
            hub.request(method, path, body=body, headers=headers)
            answer = hub.getresponse()
            answer.read()
            status = answer.status
        except OSError:
            status = 0
        finally:
            hub.close()
        if record:
            with lock, open(record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"copy_of": line, "delay": delay, "status": status}) + "\n")

    class Proxy(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def hang_up(self):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

        def relay(self):
            ctl = control()
            line = f"{self.command} {self.path}"
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            if "change_id" in ctl:
                headers = {k: v for k, v in headers.items() if k.lower() != "x-change-id"}
                if ctl["change_id"] is not None:
                    headers["X-Change-ID"] = ctl["change_id"]
            for name, value in ctl.get("headers", {}).items():
                headers = {k: v for k, v in headers.items() if k.lower() != name.lower()}
                headers[name] = value
            delays = ctl.get("copy", {}).get(line)
            with lock:
                if delays is not None and not state["copied"]:
                    state["copied"] = True
                else:
                    delays = None
            for delay in delays or []:
                threading.Thread(target=send_copy, daemon=True,
                                 args=(ctl.get("record"), line, delay, self.command, self.path, body,
                                       dict(headers))).start()
            served = ctl.get("serve", {})
            canned = served.get(line, served.get("*"))
            if canned is not None:
                status, answer_headers = canned.get("status", 200), list(canned.get("headers", {}).items())
                data = canned.get("body", "").encode("utf-8")
            else:
                time.sleep(ctl.get("delay", {}).get(line, 0))
                hub = http.client.HTTPConnection("127.0.0.1", args.hub_port, timeout=60)
                try:
                    path = ctl.get("rewrite", {}).get(line, self.path)
                    hub.request(self.command, path, body=body, headers=headers)
                    answer = hub.getresponse()
                    data = answer.read()
                    status, answer_headers = answer.status, answer.getheaders()
                except OSError:
                    self.hang_up()
                    return
                finally:
                    hub.close()
            if ctl.get("record"):
                with lock, open(ctl["record"], "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path, "headers": headers,
                                        "body": (body or b"").decode("utf-8", "replace"), "status": status,
                                        "answer_headers": dict(answer_headers),
                                        "answer": data.decode("utf-8", "replace")}) + "\n")
            if canned is None and ctl.get("drop") == line and state["dropped"] < ctl.get("drop_times", 1):
                state["dropped"] += 1
                self.hang_up()
                print("dropped", self.command, self.path, flush=True)
                return
            self.send_response(status)
            for k, v in answer_headers:
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = relay

    server = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
