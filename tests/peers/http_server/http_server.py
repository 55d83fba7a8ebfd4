#!/usr/bin/env python3
"""Stand-in HTTP(S) file server for the URL layer's tests, on 127.0.0.1 only.

Every request is answered from its query string, so one server serves every case:
  /data?size=N           N bytes of the fixed pattern (byte i is (i * 7 + 3) % 251)
  &status=S              answer status S with a small error page (or no body for 204/304)
  &stall_before=MS       send nothing for MS ms (-1: until the client goes away)
  &stall_after=N         send the head and N body bytes, then nothing until the client goes away
  &cut=N                 announce the full length, send N body bytes, close
  &ignore_range=1        answer 200 with the whole body even when a range was asked
  &chunked=1             chunked transfer encoding
  &last_modified=TEXT    Last-Modified (default below); If-Modified-Since at or after it gives 304
  &redirect=URL          302 to URL
  &set_cookie=TEXT       Set-Cookie header
  &bad_range=1           206 with a Content-Range that does not match the request
  &send_len=N            announce (unless chunked) and send N body bytes, whatever the range says
  &endless=1             chunked, and the chunks never end (until the client goes away)
  &drip_head=MS          the status line, then one more header line every MS ms, never ending the head
  &drip_body=MS          the head, then one body byte every MS ms
  &slow_read=MS          read a request body in 512 KiB pieces, one every MS ms, before answering
/stallMS/..., /statusN/...  leading segments that set stall_before or status for the rest of the path
/echo                    the request line and headers as parsed, then the body
/__log                   every request seen so far (text records), ?clear=1 empties it
/__quit                  stops the server

Start: http_server.py [--tls-dir DIR]. Prints "PORT n", with --tls-dir also "TLS_PORT n" and
"CA path" (a test authority made there with the openssl command), then "READY".
"""

import argparse
import email.utils
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_support  # noqa: E402

DEFAULT_LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT"
MAX_STALL_S = 30.0

_log_lock = threading.Lock()
_log = []


def pattern(first, count):
    """Bytes first .. first+count-1 of the fixed pattern."""
    period = 251
    base = bytes((i * 7 + 3) % 251 for i in range(period))
    start = first % period
    reps = (start + count) // period + 1
    return (base * reps)[start:start + count]


class _PatternSource:
    """Serves large pattern bodies from one cached block."""

    BLOCK = 251 * 4096

    def __init__(self):
        self.block = pattern(0, self.BLOCK * 2)

    def write(self, wfile, first, count):
        view = memoryview(self.block)
        pos = first
        end = first + count
        while pos < end:
            off = pos % self.BLOCK
            n = min(end - pos, self.BLOCK)
            wfile.write(view[off:off + n])
            pos += n


_source = _PatternSource()


def wait_until_gone(sock, limit_s):
    """Waits until the peer closes (or the limit passes) without sending anything."""
    deadline = time.monotonic() + limit_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        r, _, _ = select.select([sock], [], [], min(left, 0.5))
        if r:
            try:
                if not sock.recv(4096, socket.MSG_PEEK):
                    return
                sock.recv(4096)
            except OSError:
                return


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandIn/1.0"

    def log_message(self, fmt, *args):  # quiet
        pass

    def setup(self):
        super().setup()
        # Head and body go out in separate writes; without this, delayed ACKs cost 40 ms a request.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _record(self, body):
        rec = ["REQ %s %s" % (self.command, self.path)]
        for name, value in self.headers.items():
            rec.append("H %s: %s" % (name, value))
        rec.append("B %d" % len(body))
        with _log_lock:
            _log.append("\n".join(rec) + "\n\n")

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            length = int(length)
        except ValueError:
            return b""
        slow = re.search(r"[?&]slow_read=(\d+)", self.path)
        if not slow:
            return self.rfile.read(length)
        parts = []
        while length > 0:
            time.sleep(int(slow.group(1)) / 1000.0)
            piece = self.rfile.read(min(length, 512 * 1024))
            if not piece:
                break
            parts.append(piece)
            length -= len(piece)
        return b"".join(parts)

    def _drip(self, lines, pause_s):
        """Writes one line (or byte) at a time until the client goes away or the stall limit passes."""
        deadline = time.monotonic() + MAX_STALL_S
        try:
            for piece in lines:
                if time.monotonic() > deadline:
                    break
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(pause_s)
        except OSError:
            pass
        self.close_connection = True

    def _send(self, status, body=b"", headers=(), head_only=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and not head_only and status not in (204, 304):
            self.wfile.write(body)

    def do_HEAD(self):
        self._handle(head_only=True)

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_PUT(self):
        self._handle()

    def _handle(self, head_only=False):
        body = self._read_body()
        self._record(body)
        target = self.path
        if "://" in target:  # proxied request: absolute form
            parts = urllib.parse.urlsplit(target)
            target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        parsed = urllib.parse.urlsplit(target)
        q = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        route = parsed.path
        # Leading segments "stallMS" and "statusN" act like the query options, so that several base
        # URLs of one server behave differently for the same relative path.
        while True:
            m = re.match(r"^/(stall|status)(\d+)(/.*)$", route)
            if not m:
                break
            q.setdefault("stall_before" if m.group(1) == "stall" else "status", m.group(2))
            route = m.group(3)
        if route == "/__quit":
            self._send(200, b"bye")
            self.wfile.flush()
            os._exit(0)
        if route == "/__log":
            with _log_lock:
                text = "".join(_log).encode()
                if q.get("clear"):
                    _log.clear()
            self._send(200, text, [("Content-Type", "text/plain")])
            return
        if route == "/echo":
            lines = [self.requestline]
            for name, value in self.headers.items():
                lines.append("%s: %s" % (name, value))
            text = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
            self._send(int(q.get("status", "200")), text, [("Content-Type", "text/plain")], head_only)
            return
        self._data(q, head_only)

    def _data(self, q, head_only):
        stall_before = int(q.get("stall_before", "0"))
        if stall_before:
            wait_until_gone(self.connection, MAX_STALL_S if stall_before < 0 else stall_before / 1000.0)
            if stall_before < 0:
                self.close_connection = True
                return
        headers = []
        if "set_cookie" in q:
            headers.append(("Set-Cookie", q["set_cookie"]))
        if "redirect" in q:
            self._send(302, b"moved", headers + [("Location", q["redirect"])], head_only)
            return
        last_modified = q.get("last_modified", DEFAULT_LAST_MODIFIED)
        headers.append(("Last-Modified", last_modified))
        ims = self.headers.get("If-Modified-Since")
        if ims:
            try:
                if email.utils.parsedate_to_datetime(ims) >= email.utils.parsedate_to_datetime(last_modified):
                    self._send(304, b"", headers)
                    return
            except (TypeError, ValueError):
                pass
        if "drip_head" in q:
            def head_lines():
                yield b"HTTP/1.1 200 OK\r\n"
                n = 0
                while True:
                    n += 1
                    yield b"X-Drip-%d: %d\r\n" % (n, n)
            self._drip(head_lines(), int(q["drip_head"]) / 1000.0)
            return
        status = int(q.get("status", "200"))
        if status < 200 or status > 299:
            self._send(status, ("<html><body>error page %d</body></html>" % status).encode(), headers, head_only)
            return
        size = int(q.get("size", "0"))
        first, last = 0, size - 1
        rng = self.headers.get("Range")
        if rng and not q.get("ignore_range") and status == 200:
            try:
                unit, byte_range = rng.split("=", 1)
                a, b = byte_range.split("-", 1)
                a, b = int(a), (int(b) if b else size - 1)
                if unit.strip() != "bytes" or a > b or a >= size:
                    raise ValueError
            except ValueError:
                self._send(416, b"bad range", headers + [("Content-Range", "bytes */%d" % size)], head_only)
                return
            first, last = a, min(b, size - 1)
            status = 206
            shown_first = first + 1 if q.get("bad_range") else first
            headers.append(("Content-Range", "bytes %d-%d/%d" % (shown_first, last, size)))
        count = last - first + 1
        if "send_len" in q:
            count = int(q["send_len"])
        if "drip_body" in q:
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            self.wfile.flush()
            data = pattern(first, count)
            self._drip((data[i:i + 1] for i in range(count)), int(q["drip_body"]) / 1000.0)
            return
        if q.get("endless"):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            def chunks():
                pos = first
                while True:
                    piece = pattern(pos, 16000)
                    pos += len(piece)
                    yield b"%x\r\n" % len(piece) + piece + b"\r\n"
            self._drip(chunks(), 0)
            return
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        chunked = bool(q.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(count))
        self.end_headers()
        if head_only:
            return
        send = count
        if "cut" in q:
            send = min(send, int(q["cut"]))
        stall_after = int(q["stall_after"]) if "stall_after" in q else None
        if stall_after is not None:
            send = min(send, stall_after)
        if chunked:
            data = pattern(first, send)
            step = 4000
            for off in range(0, len(data), step):
                piece = data[off:off + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if send == count and stall_after is None:
                self.wfile.write(b"0\r\n\r\n")
        else:
            _source.write(self.wfile, first, send)
        self.wfile.flush()
        if stall_after is not None:
            wait_until_gone(self.connection, MAX_STALL_S)
            self.close_connection = True
        elif send < count:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
    tls_context = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread so a silent client blocks nobody else.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def make_authority(folder):
    """A test certificate authority and a server certificate for 127.0.0.1 and localhost."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key = os.path.join(folder, "ca.key")
    ca = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=Stand-in Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-dir")
    args = ap.parse_args()
    peer_support.watch_parent()
    servers = [Server(("127.0.0.1", 0), Handler)]
    print("PORT %d" % servers[0].server_address[1])
    if args.tls_dir:
        ca, cert, key = make_authority(args.tls_dir)
        tls = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        tls.tls_context = ctx
        servers.append(tls)
        print("TLS_PORT %d" % tls.server_address[1])
        print("CA %s" % ca)
    print("READY", flush=True)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    threads[0].join()
    for s in servers[1:]:
        s.shutdown()


if __name__ == "__main__":
    sys.exit(main())
