#!/usr/bin/env python3
"""A proxy between a spoke and its hub on 127.0.0.1 that loses one answer.

Every request is passed to the hub at --hub-port and its answer passed
back, except the first request whose method and path are --drop
("PATCH /inventory/V1"): that one reaches the hub, and the hub's answer is
read and thrown away while the spoke's connection is closed, as when the
link breaks after the hub has committed. Prints "port <n>" once listening
and "dropped <method> <path>" when it has dropped the answer.
"""
import argparse
import http.client
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub-port", type=int, required=True)
    p.add_argument("--drop", required=True)
    args = p.parse_args()
    state = {"dropped": False}

    class Proxy(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def relay(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            hub = http.client.HTTPConnection("127.0.0.1", args.hub_port, timeout=60)
            try:
                hub.request(self.command, self.path, body=body, headers=headers)
                answer = hub.getresponse()
                data = answer.read()
            except OSError:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            finally:
                hub.close()
            if not state["dropped"] and f"{self.command} {self.path}" == args.drop:
                state["dropped"] = True
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                print("dropped", self.command, self.path, flush=True)
                return
            self.send_response(answer.status)
            for k, v in answer.getheaders():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = relay

    server = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
