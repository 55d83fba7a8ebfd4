#!/usr/bin/env python3
"""Stand-in file server for the streaming tests, on 127.0.0.1 only: serves the files under a root folder.

GET and HEAD of /PATH answer the file ROOT/PATH, whole (200) or by one "Range: bytes=a-b" (206 with
Content-Range). Leading path segments change how the rest is answered, so that one server can play several
servers of a manifest:
  /ignore_range/...   200 with the whole file even when a range was asked
  /bad_range/...      206 whose Content-Range starts one byte later than asked
  /corrupt/...        the first body byte is changed
  /cutN/...           announce the full length, send N bytes, close
  /shortN/...         a valid 206 for a range N bytes shorter than asked
  /statusN/...        answer status N with a small error page
  /stallMS/...        wait MS ms before answering
  /failN/...          the first N requests under this prefix answer 503, later ones are served
  /endless/...        200 without a length: the file's bytes over and over until the client hangs up
/__log              every request seen (records "REQ method target", "H name: value"), ?clear=1 empties it
/__quit             stops the server

Start: file_server.py ROOT. Prints "PORT n" then "READY".
"""

import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_support  # noqa: E402

ROOT = "."
_lock = threading.Lock()
_log = []
_fail_counts = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandInFiles/1.0"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _record(self):
        rec = ["REQ %s %s" % (self.command, self.path)]
        for name, value in self.headers.items():
            rec.append("H %s: %s" % (name, value))
        with _lock:
            _log.append("\n".join(rec) + "\n\n")

    def _send_text(self, status, text, head_only=False):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def do_HEAD(self):
        self._handle(True)

    def do_GET(self):
        self._handle(False)

    def _handle(self, head_only):
        parsed = urllib.parse.urlsplit(self.path)
        route = urllib.parse.unquote(parsed.path)
        if route == "/__quit":
            self._send_text(200, "bye")
            self.wfile.flush()
            os._exit(0)
        if route == "/__log":
            q = dict(urllib.parse.parse_qsl(parsed.query))
            with _lock:
                text = "".join(_log)
                if q.get("clear"):
                    _log.clear()
            self._send_text(200, text)
            return
        self._record()
        opts = {}
        prefix = ""
        while True:
            m = re.match(r"^/(ignore_range|bad_range|corrupt|cut|short|status|stall|fail|endless)(\d*)(/.*)$", route)
            if not m:
                break
            opts[m.group(1)] = int(m.group(2)) if m.group(2) else 1
            prefix += "/" + m.group(1) + m.group(2)
            route = m.group(3)
        if "stall" in opts:
            time.sleep(opts["stall"] / 1000.0)
        if "fail" in opts:
            with _lock:
                used = _fail_counts.get(prefix, 0)
                _fail_counts[prefix] = used + 1
            if used < opts["fail"]:
                self._send_text(503, "<html>busy</html>", head_only)
                return
        if "status" in opts:
            self._send_text(opts["status"], "<html>error page</html>", head_only)
            return
        path = os.path.realpath(os.path.join(ROOT, route.lstrip("/")))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            self._send_text(404, "<html>not found</html>", head_only)
            return
        size = os.path.getsize(path)
        if "endless" in opts:
            with open(path, "rb") as f:
                piece = f.read() or b"\n"
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if head_only:
                return
            piece = piece * max(1, (1 << 16) // len(piece))
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                return
        first, last, status = 0, size - 1, 200
        headers = []
        rng = self.headers.get("Range")
        if rng and "ignore_range" not in opts:
            m = re.match(r"^\s*bytes=(\d+)-(\d*)\s*$", rng)
            if not m or int(m.group(1)) >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            first = int(m.group(1))
            last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            if "short" in opts:
                last = max(first, last - opts["short"])
            status = 206
            shown = first + 1 if "bad_range" in opts else first
            headers.append(("Content-Range", "bytes %d-%d/%d" % (shown, last, size)))
        count = max(last - first + 1, 0)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(count))
        self.end_headers()
        if head_only:
            return
        send = min(count, opts["cut"]) if "cut" in opts else count
        self.wfile.flush()
        with open(path, "rb") as f:
            if "corrupt" in opts and send > 0:
                f.seek(first)
                b = f.read(1)
                self.wfile.write(bytes([b[0] ^ 0xFF]))
                self.wfile.flush()
                first += 1
                send -= 1
            offset = first
            end = first + send
            while offset < end:
                n = os.sendfile(self.connection.fileno(), f.fileno(), offset, min(end - offset, 1 << 24))
                if n <= 0:
                    break
                offset += n
        if send < count:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients that hang up mid-reply are part of the tests.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    global ROOT
    ROOT = sys.argv[1] if len(sys.argv) > 1 else "."
    peer_support.watch_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1])
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
