#!/usr/bin/env python3
"""Stand-in patch service on 127.0.0.1: the version query, the package manifests, the packages and their
detached signatures.

  POST /patch                    the version reply (rows for Agnt/cdn, Agnt/Win and the setup code/Win)
  GET  /setup/setup.mfil         the setup package's manifest; GET /agent/agent.mfil the agent's
  GET  /setup/files/NAME         the package in the served layout (every 16384 bytes followed by the 32 hex
                                 digits of their MD5; whole or one "Range: bytes=a-b"), NAME.sig beside it
  GET  /agent/files/NAME         the same for the agent package
  /__log                         the requests seen ("REQ method target" lines), ?clear=1 empties it
  /__quit                        stops the server

The service makes its own Ed25519 key pair (openssl command) and signs each package when it starts; the
public key is printed, base64 of its 32 raw bytes, for the setting "PackageSigningKey".

Start: patch_service.py [--setup PATH] [--setup-build N] [--setup-file REL] [--agent PATH]
                        [--agent-build N] [--agent-file REL] [--product CODE] [--fault MODE]
                        [--delay MS] [--port-file FILE] [--key-dir DIR] [--port N]
Prints "PORT n", "KEY base64", "URL http://127.0.0.1:n/patch", then "READY" (also written to
--port-file, when given, once the service listens).

Fault modes:
  down       the port is printed but nothing listens on it (connections are refused)
  slow       every answer waits --delay ms (default 3000) first
  badxml     the version reply is not XML
  noagent    the version reply has no Agnt/Win row
  corrupt    package bytes are served with one byte changed (the signature is of the true bytes)
  otherkey   the packages are signed with a second key, not the printed one
"""

import argparse
import base64
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_support  # noqa: E402

MD5_SIZE = 16384
FAULTS = ("none", "down", "slow", "badxml", "noagent", "corrupt", "otherkey")

_lock = threading.Lock()
_log = []
ARGS = None
PACKAGES = {}  # "setup" / "agent" -> {"file": served name, "data": bytes, "sig": bytes}


def make_key(folder, name):
    path = os.path.join(folder, name + ".pem")
    if not os.path.exists(path):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return path, base64.b64encode(der[-32:]).decode()


def sign(key_path, data_path):
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_path, "-rawin", "-in", data_path],
                          check=True, capture_output=True).stdout


def base_url(port):
    return "http://127.0.0.1:%d" % port


def version_reply(base):
    if ARGS.fault == "badxml":
        return "<version program=\"CLNT\"><record program=\"Agnt\" component=\"Win\">1;2"
    rows = ['<record program="Agnt" component="cdn">%s/cdn/</record>' % base]
    if ARGS.fault != "noagent":
        rows.append('<record program="Agnt" component="Win">retail; Win; 1; x86-64; %d; '
                    '%s/agent/agent.mfil?product=Agnt&amp;channel=retail</record>' % (ARGS.agent_build, base))
    rows.append('<record program="%s" component="Win">%s/setup/setup.mfil?product=%s&amp;channel=retail; '
                'Win; 1; %d</record>' % (ARGS.product, base, ARGS.product, ARGS.setup_build))
    return '<?xml version="1.0"?>\n<version program="CLNT">\n%s\n</version>\n' % "\n".join(rows)


def manifest(base, kind):
    pkg = PACKAGES.get(kind)
    if pkg is None:
        return None
    return ("version=2\n"
            "server=main\n\tlocation=%s/%s/files/\n\tmaxretry=2\n"
            "serverpath=sp\n\tpath=\n"
            "transport=t\n\tmd5size=%d\n\tsplitsize=0\n"
            "file=%s\n\tname=%s\n\tsize=%d\n\tpath=sp\n\ttransportitem=t\n"
            "file=%s.sig\n\tname=%s.sig\n\tsize=%d\n\tpath=sp\n\ttransportitem=t\n"
            % (base, kind, MD5_SIZE, pkg["file"], os.path.basename(pkg["file"]), len(pkg["data"]),
               pkg["file"], os.path.basename(pkg["file"]), len(pkg["sig"])))


def served_layout(data):
    """Every MD5_SIZE bytes followed by the 32 hexadecimal digits of their MD5."""
    out = bytearray()
    for at in range(0, len(data), MD5_SIZE):
        chunk = data[at:at + MD5_SIZE]
        out += chunk + hashlib.md5(chunk).hexdigest().encode()
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandInPatch/1.0"

    def setup(self):
        super().setup()
        # Head and body go out in two writes on a kept-alive connection: without this each body waits for
        # the client's delayed acknowledgement of the head.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, headers=(), head_only=False):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def _record(self):
        with _lock:
            _log.append("REQ %s %s\n" % (self.command, self.path))

    def _control(self, route, query):
        if route == "/__quit":
            self._send(200, "bye")
            self.wfile.flush()
            os._exit(0)
        if route == "/__log":
            with _lock:
                text = "".join(_log)
                if query.get("clear"):
                    _log.clear()
            self._send(200, text)
            return True
        return False

    def do_POST(self):
        parsed = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        if self._control(parsed.path, dict(urllib.parse.parse_qsl(parsed.query))):
            return
        self._record()
        if ARGS.fault == "slow":
            time.sleep(ARGS.delay / 1000.0)
        if parsed.path != "/patch":
            self._send(404, "<html>not found</html>")
            return
        self._send(200, version_reply(base_url(self.server.server_address[1])),
                   [("Content-Type", "text/xml")])

    def do_HEAD(self):
        self._get(True)

    def do_GET(self):
        self._get(False)

    def _get(self, head_only):
        parsed = urllib.parse.urlsplit(self.path)
        route = urllib.parse.unquote(parsed.path)
        if self._control(route, dict(urllib.parse.parse_qsl(parsed.query))):
            return
        self._record()
        if ARGS.fault == "slow":
            time.sleep(ARGS.delay / 1000.0)
        base = base_url(self.server.server_address[1])
        m = re.match(r"^/(setup|agent)/(setup|agent)\.mfil$", route)
        if m and m.group(1) == m.group(2):
            text = manifest(base, m.group(1))
            if text is None:
                self._send(404, "<html>not found</html>", head_only=head_only)
            else:
                self._send(200, text, head_only=head_only)
            return
        m = re.match(r"^/(setup|agent)/files/(.+)$", route)
        pkg = PACKAGES.get(m.group(1)) if m else None
        name = m.group(2) if m else ""
        if pkg is None or name not in (os.path.basename(pkg["file"]), os.path.basename(pkg["file"]) + ".sig"):
            self._send(404, "<html>not found</html>", head_only=head_only)
            return
        data = pkg["served_sig"] if name.endswith(".sig") else pkg["served"]
        size = len(data)
        first, last, status, headers = 0, size - 1, 200, []
        rng = self.headers.get("Range")
        if rng:
            r = re.match(r"^\s*bytes=(\d+)-(\d*)\s*$", rng)
            if not r or int(r.group(1)) >= size:
                self._send(416, b"", [("Content-Range", "bytes */%d" % size)], head_only)
                return
            first = int(r.group(1))
            last = min(int(r.group(2)), size - 1) if r.group(2) else size - 1
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
        self._send(status, data[first:last + 1], headers, head_only)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def load_package(kind, path, served_name, key_path):
    with open(path, "rb") as f:
        data = f.read()
    served = data
    if ARGS.fault == "corrupt" and data:
        at = len(data) // 2
        served = data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]
    signature = sign(key_path, path)
    PACKAGES[kind] = {"file": served_name, "data": data, "served": served_layout(served), "sig": signature,
                      "served_sig": served_layout(signature)}


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--setup")
    p.add_argument("--setup-build", type=int, default=0)
    p.add_argument("--setup-file", default="SetupWin.tsr")
    p.add_argument("--agent")
    p.add_argument("--agent-build", type=int, default=0)
    p.add_argument("--agent-file", default="SetupWin.tsr")
    p.add_argument("--product", default="KRNX")
    p.add_argument("--fault", choices=FAULTS, default="none")
    p.add_argument("--delay", type=int, default=3000)
    p.add_argument("--port-file")
    p.add_argument("--key-dir")
    p.add_argument("--port", type=int, default=0, help="listen on this port (0: one the system picks)")
    ARGS = p.parse_args()

    key_dir = ARGS.key_dir or tempfile.mkdtemp(prefix="patch-keys-")
    key_path, public = make_key(key_dir, "service")
    signing_key = make_key(key_dir, "other")[0] if ARGS.fault == "otherkey" else key_path
    if ARGS.setup:
        load_package("setup", ARGS.setup, ARGS.setup_file, signing_key)
    if ARGS.agent:
        load_package("agent", ARGS.agent, ARGS.agent_file, signing_key)

    peer_support.watch_parent()
    if ARGS.fault == "down":
        probe = socket.socket()
        probe.bind(("127.0.0.1", ARGS.port))
        port = probe.getsockname()[1]
        probe.close()
        server = None
    else:
        server = Server(("127.0.0.1", ARGS.port), Handler)
        port = server.server_address[1]
    lines = "PORT %d\nKEY %s\nURL %s/patch\nREADY\n" % (port, public, base_url(port))
    if ARGS.port_file:
        tmp = ARGS.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(lines)
        os.replace(tmp, ARGS.port_file)
    sys.stdout.write(lines)
    sys.stdout.flush()
    if server is None:
        while True:
            time.sleep(3600)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
