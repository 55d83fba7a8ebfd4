#!/usr/bin/env python3
"""Stand-in collection service: records every request on 127.0.0.1 and answers as scripted.

Prints "PORT <n>" and "READY". Control paths (not recorded):
  /__log            the recorded requests: "REQ <method> <path>", then "H <name>: <value>" per header and
                    "B <body in hex>"
  /__mode?status=N  answer N from now on (default 200)
  /__mode?stall=1   read each request, then never answer until /__quit
  /__mode?redirect=1  answer 302 to /moved
  /__quit           stop
"""
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_support  # noqa: E402

lock = threading.Lock()
requests = []
mode = {"status": 200, "stall": False, "redirect": False}
quitting = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, url):
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/__log":
            with lock:
                lines = []
                for r in requests:
                    lines.append("REQ %s %s" % (r["method"], r["path"]))
                    lines.extend("H %s: %s" % (k, v) for k, v in r["headers"])
                    lines.append("B " + r["body"])
                text = "".join(line + "\n" for line in lines)
            self._answer(200, text.encode())
        elif url.path == "/__mode":
            with lock:
                if "status" in query:
                    mode["status"] = int(query["status"][0])
                if "stall" in query:
                    mode["stall"] = query["stall"][0] == "1"
                if "redirect" in query:
                    mode["redirect"] = query["redirect"][0] == "1"
            self._answer(200)
        elif url.path == "/__quit":
            self._answer(200)
            quitting.set()
        else:
            self._answer(404)

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/__"):
            return self._control(url)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with lock:
            requests.append({"method": self.command, "path": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()],
                             "body": body.hex()})
            current = dict(mode)
        if current["stall"]:
            quitting.wait()
            return
        if current["redirect"]:
            return self._answer(302, b"", [("Location", "/moved")])
        self._answer(current["status"])

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    peer_support.watch_parent(until=quitting)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1])
    print("READY", flush=True)
    quitting.wait()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
