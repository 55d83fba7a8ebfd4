#!/usr/bin/env python3
"""The program's main job against local stand-ins, in its window, start to end.

Starts the stand-in patch service (with a signed setup and agent package; the agent package holds the
stand-in agent), lays out a temporary root (the program's base folder, a HOME, the agent's script, the
desktop app to install), runs veltrane-setup on $DISPLAY or on an Xvfb of its own, grabs a PNG of every
screen it shows, presses the install form's button (Return) when the form waits, and at the end stops
every process it started. Writes OUT/result.json and prints where the logs, screenshots and the installed
tree are.

  flow.py --build DIR --keys DIR --port N --out DIR [--fault MODE] [--headless] [--timeout S] [--app-mb N]

--app-mb N gives the desktop app N MB of data, packed (root/packages/app.tsr) and served by a file server of
its own: the agent downloads and extracts it instead of copying the app's folder (the whole-job benchmark).

Fault modes: none, patch-down, corrupt, bad-signature, agent-crash, agent-garbage, disk-full, quit.
"""

import argparse
import functools
import glob
import http.server
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

FAULTS = ("none", "patch-down", "corrupt", "bad-signature", "agent-crash", "agent-garbage", "disk-full", "quit")
SETUP_BUILD = 2368  # the program's own build: no self-replacement is due
AGENT_BUILD = 4711


def write_png(path, width, height, bgra):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        line = bgra[y * width * 4:(y + 1) * width * 4]
        for x in range(0, len(line), 4):
            rows += bytes((line[x + 2], line[x + 1], line[x], 255))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


class Display:
    """$DISPLAY or an Xvfb of our own; screenshots and key presses through Xlib and XTEST."""

    def __init__(self, headless):
        self.server = None
        name = os.environ.get("DISPLAY", "")
        if headless or not name:
            read, write = os.pipe()
            self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                            "-nolisten", "tcp"], pass_fds=(write,),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            number = b""
            while not number.endswith(b"\n"):
                data = os.read(read, 16)
                if not data:
                    raise RuntimeError("Xvfb did not start")
                number += data
            os.close(read)
            name = ":" + number.decode().strip()
        self.name = name
        try:
            import Xlib  # noqa: F401
        except ImportError:  # an interpreter of its own: Debian's python3-xlib is still there
            sys.path.append("/usr/lib/python3/dist-packages")
        from Xlib import X, display
        from Xlib.ext import xtest
        self.X, self.xtest = X, xtest
        self.display = display.Display(name)

    def windows_of(self, pid):
        root = self.display.screen().root
        pid_atom = self.display.intern_atom("_NET_WM_PID")
        found = []
        for window in root.query_tree().children:
            try:
                attributes = window.get_attributes()
                if attributes.map_state != self.X.IsViewable:
                    continue
                prop = window.get_full_property(pid_atom, self.X.AnyPropertyType)
                if prop is not None and pid in prop.value:
                    found.append(window)
                elif prop is None and window.get_wm_class() is not None:
                    found.append(window)
            except Exception:
                continue
        return found

    def grab(self, window):
        geometry = window.get_geometry()
        image = window.get_image(0, 0, geometry.width, geometry.height, self.X.ZPixmap, 0xFFFFFFFF)
        return geometry.width, geometry.height, image.data

    def press(self, key):
        from Xlib import XK
        code = self.display.keysym_to_keycode(XK.string_to_keysym(key))
        self.xtest.fake_input(self.display, self.X.KeyPress, code)
        self.xtest.fake_input(self.display, self.X.KeyRelease, code)
        self.display.sync()

    def focus(self, window):
        window.set_input_focus(self.X.RevertToParent, self.X.CurrentTime)
        self.display.sync()

    def close(self, window):
        from Xlib import protocol
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, 0, 0, 0, 0]))
        window.send_event(event)
        self.display.sync()

    def stop(self):
        try:
            self.display.close()
        except Exception:
            pass
        if self.server:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait(10)


def tsrbuild(build, out, entries, compress=False):
    subprocess.run([os.path.join(build, "tools/tsrbuild/tsrbuild"), out] + (["-z"] if compress else []) +
                   ["%s=%s" % (name, path) for name, path in entries], check=True, stdout=subprocess.DEVNULL)


def write_app_data(path, megabytes):
    # Compresses about two to one, as a program's data may: random bytes and zeros in every 4 KiB.
    zeros = bytes(2048)
    with open(path, "wb") as f:
        for _ in range(megabytes * 256):
            f.write(os.urandom(2048) + zeros)


class FileServer:
    """Serves a folder on 127.0.0.1, a port of its own, until stopped."""

    def __init__(self, folder):
        handler = functools.partial(QuietHandler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def agent_script(fault, app_source, install_dir, package_url=None):
    # The agent asks for the folder and languages; the program answers the defaults and the licence, the
    # agent shows the answered form again, and the user's button finalizes it (the second answer installs).
    form = {"game_dir": {"required_space": 4096, "default": install_dir, "dirname": ""},
            "language": {"list": ["enUS"], "default": ["enUS"]}}
    answered = {"eula": {"url": "", "eula": True},
                "game_dir": {"required_space": 4096, "default": os.path.dirname(install_dir),
                             "dirname": os.path.basename(install_dir), "game_dir": install_dir},
                "language": {"list": ["enUS"], "default": ["enUS"], "language": ["enUS"]}}
    install_answers = [{"method": "POST", "path": "/install/1", "status": 201, "reply": {"form": answered}},
                       {"method": "POST", "path": "/install/1", "status": 200, "action": "install",
                        "copy_from": app_source, "fail_reply": {"error": 2304}, "times": -1}]
    if package_url:
        install_answers[1]["package_url"] = package_url
    poll = [{"method": "GET", "path": "/install/1", "reply": {"state": 1001, "progress": 0.5}},
            {"method": "GET", "path": "/install/1", "times": -1,
             "reply": {"state": 1004, "progress": 1.0, "current_version": "1.0.0.5"}}]
    if fault == "agent-crash":
        poll = [{"method": "GET", "path": "/install/1", "action": "crash"}]
    rules = [
        {"method": "GET", "path": "/game", "times": -1, "reply": {"quillmarch": {"link": "/game/quillmarch"}}},
        {"method": "GET", "path": "/game/quillmarch", "times": -1, "when_exists": os.path.join(install_dir, "Quillmarch"),
         "reply": {"install_dir": install_dir, "playable": True, "local_version": "1.0.0.5",
                   "current_version": "1.0.0.5"}},
        {"method": "GET", "path": "/game/quillmarch", "times": -1, "status": 404},
        {"method": "POST", "path": "/register", "times": -1, "reply": {}},
        {"method": "POST", "path": "/install", "status": 201, "reply": {"response_uri": "/install/1", "form": form}},
    ] + install_answers + poll + [
        {"method": "POST", "path": "/update", "times": -1, "reply": {"response_uri": "/update/1"}},
        {"method": "GET", "path": "/update/1", "times": -1, "reply": {"state": 1004, "progress": 1.0}},
        {"method": "POST", "path": "/gamesession", "action": "launch",
         "program": os.path.join(install_dir, "Quillmarch"), "reply": {"response_uri": "/gamesession/1"}},
        {"method": "GET", "path": "/gamesession/1", "times": -1, "reply": {"a": {"pid": 1}}},
    ]
    if fault == "agent-garbage":
        rules.insert(0, {"method": "GET", "path": "/agent", "times": -1, "text": "\x01garbage{"})
    return {"session": "VLTQ-E2E", "lifetime_ms": 120000, "rules": rules}


def current_screen(root):
    """The last screen the program's log names ("Active screen changed: NAME")."""
    name = "start"
    for path in glob.glob(os.path.join(root, "base", "**", "*.log"), recursive=True):
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    at = line.find("Active screen changed: ")
                    if at >= 0:
                        name = line[at + len("Active screen changed: "):].strip() or name
        except OSError:
            pass
    return "".join(c if c.isalnum() else "_" for c in name)


def screen_index(names, screen):
    if screen not in names:
        names.append(screen)
    return names.index(screen)


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--keys", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--fault", choices=FAULTS, default="none")
    p.add_argument("--headless", action="store_true")
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--app-mb", type=int, default=0)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    root = os.path.join(out, "root")
    base, home, shots = os.path.join(root, "base"), os.path.join(root, "home"), os.path.join(out, "screens")
    for folder in (base, home, shots, os.path.join(root, "packages"), os.path.join(root, "app")):
        os.makedirs(folder)
    install_dir = os.path.join(root, "games", "Quillmarch")
    mounted = False
    if args.fault == "disk-full":
        os.makedirs(install_dir)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", install_dir]).returncode == 0
        if not mounted:
            print("disk-full needs root to mount a small tmpfs: skipped")
            return 77

    # Packages: the setup (the program itself), the agent (the stand-in agent), the desktop app.
    program = os.path.join(build, "src/setup/veltrane-setup")
    agent_exe = os.path.join(build, "tests/peers/agent/Agent.exe")
    # The agent package carries the stand-in without its debugging sections: a download of the size of a
    # real agent's, not of a debug build's.
    stripped = os.path.join(root, "Agent.exe")
    if shutil.which("strip") and subprocess.run(["strip", "-o", stripped, agent_exe]).returncode == 0:
        agent_exe = stripped
    tsrbuild(build, os.path.join(root, "packages/setup.tsr"), [("veltrane-setup", program)])
    tsrbuild(build, os.path.join(root, "packages/agent.tsr"),
             [("Agent.exe", agent_exe), ("Agent.%d/Agent.exe" % AGENT_BUILD, agent_exe)])
    app_source = os.path.join(root, "app")
    shutil.copy(os.path.join(build, "tests/peers/desktop_app/Quillmarch"), app_source)
    if args.fault == "disk-full":
        with open(os.path.join(app_source, "Quillmarch.data"), "wb") as f:
            f.write(os.urandom(1 << 20))
    files = None
    package_url = None
    if args.app_mb > 0:
        write_app_data(os.path.join(app_source, "Quillmarch.data"), args.app_mb)
        tsrbuild(build, os.path.join(root, "packages/app.tsr"),
                 [("Quillmarch", os.path.join(app_source, "Quillmarch")),
                  ("Quillmarch.data", os.path.join(app_source, "Quillmarch.data"))], compress=True)
        files = FileServer(os.path.join(root, "packages"))
        package_url = files.url("app.tsr")
    agent_folder = os.path.join(base, "Agent")
    os.makedirs(agent_folder)
    with open(os.path.join(agent_folder, "Agent.script"), "w") as f:
        json.dump(agent_script(args.fault, app_source, install_dir, package_url), f)

    started = []
    service_cmd = [sys.executable, os.path.join(build, "tests/peers/patch_service/patch_service.py"),
                   "--setup", os.path.join(root, "packages/setup.tsr"), "--setup-build", str(SETUP_BUILD),
                   "--agent", os.path.join(root, "packages/agent.tsr"), "--agent-build", str(AGENT_BUILD),
                   "--key-dir", args.keys, "--port", str(args.port),
                   "--port-file", os.path.join(root, "patch.port")]
    fault = {"patch-down": "down", "corrupt": "corrupt", "bad-signature": "otherkey", "quit": "slow"}.get(args.fault)
    if fault:
        service_cmd += ["--fault", fault]
    if args.fault == "quit":
        # Every answer held back a little: the agent package's download lasts long enough to be quit.
        service_cmd += ["--delay", "100"]
    service = subprocess.Popen(service_cmd, stdout=subprocess.DEVNULL)
    started.append(service)
    deadline = time.time() + 30
    while not os.path.exists(os.path.join(root, "patch.port")):
        if time.time() > deadline or service.poll() is not None:
            raise RuntimeError("the patch service did not start")
        time.sleep(0.05)

    display = Display(args.headless)
    env = dict(os.environ, HOME=home, DISPLAY=display.name, XDG_RUNTIME_DIR=os.path.join(root, "run"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    # Started as a user starts a download: a copy in a folder of its own, its argument file beside it naming
    # the base folder (the agent client reads the same file).
    start = os.path.join(root, "start")
    os.makedirs(start)
    started_program = os.path.join(start, "veltrane-setup")
    shutil.copy(program, started_program)
    with open(started_program + ".DEBUG", "w") as f:
        f.write("qmchdir=%s\nlocale=enUS\n" % base)
    os.chmod(started_program + ".DEBUG", 0o600)
    program_start = time.monotonic()
    setup = subprocess.Popen([started_program], env=env, cwd=root,
                             stdout=open(os.path.join(out, "program.out"), "w"), stderr=subprocess.STDOUT)
    screens, screen_names, last, pressed, closed = [], [], None, 0, False
    end = time.time() + args.timeout
    while setup.poll() is None and time.time() < end:
        time.sleep(0.2)
        try:
            windows = display.windows_of(setup.pid)
            if not windows:
                continue
            window = windows[0]
            width, height, data = display.grab(window)
        except Exception:
            continue
        screen = current_screen(root)

        def keep(width, height, data):
            # One file per screen the program named in its log, holding that screen's latest frame.
            path = os.path.join(shots, "%02d-%s.png" % (screen_index(screen_names, screen), screen))
            write_png(path, width, height, data)
            if path not in screens:
                screens.append(path)

        # The log may name a screen before its first frame is drawn: a frame is kept per screen and picture.
        frame = (screen, hashlib.sha1(data).hexdigest())
        if frame != last:
            last = frame
            keep(width, height, data)
        if args.fault == "quit" and not closed and len(screens) >= 1 and time.time() > end - args.timeout + 3:
            display.close(window)
            closed = True
        elif screen == "error" and not closed:
            # The user reads the error and closes the window; what they read is its last frame.
            time.sleep(1)
            try:
                keep(*display.grab(window))
            except Exception:
                pass
            display.close(window)
            closed = True
        elif screen in ("splash", "install") and time.time() - pressed > 2:
            # The install form waits for its button; Return presses it.
            pressed = time.time()
            try:
                display.focus(window)
                display.press("Return")
            except Exception:
                pass
    timed_out = setup.poll() is None
    if timed_out:
        setup.kill()
    exit_code = setup.wait()
    program_seconds = time.monotonic() - program_start

    # Every process this run started ends here: the agent (its starts are in Agent.pid), the desktop app,
    # the patch service, the display.
    leftovers = []
    agent_pids = []
    try:
        with open(os.path.join(agent_folder, "Agent.pid")) as f:
            agent_pids = [int(line) for line in f if line.strip()]
    except OSError:
        pass
    # An agent told to shut down as the program ended may still be on its way out: a few seconds' grace.
    grace = time.time() + 5
    while time.time() < grace and any(alive(pid) for pid in agent_pids):
        time.sleep(0.1)
    for pid in agent_pids:
        if alive(pid):
            leftovers.append("agent %d" % pid)
            os.kill(pid, signal.SIGKILL)
    for process in started:
        process.terminate()
        process.wait(10)
    if files:
        files.stop()
    display.stop()
    if mounted:
        subprocess.run(["umount", install_dir])

    logs = sorted(glob.glob(os.path.join(root, "**", "*.log"), recursive=True))
    log_text = ""
    for path in logs:
        with open(path, errors="replace") as f:
            log_text += f.read()
    launches = []
    try:
        with open(os.path.join(install_dir, "Quillmarch.launched")) as f:
            launches = [json.loads(line)["arguments"] for line in f if line.strip()]
    except OSError:
        pass
    installed = []
    for folder, _, files in os.walk(os.path.join(root, "games")):
        for name in sorted(files):
            installed.append(os.path.relpath(os.path.join(folder, name), root))
    result = {"fault": args.fault, "exit_code": exit_code, "timed_out": timed_out, "screens": screens,
              "logs": logs, "log_text": log_text, "launches": launches, "installed": installed,
              "leftovers": leftovers, "program_seconds": program_seconds}
    with open(os.path.join(out, "result.json"), "w") as f:
        json.dump(result, f, indent=1)

    print("exit code: %d%s" % (exit_code, " (timed out)" if timed_out else ""))
    print("logs:")
    for path in logs:
        print("  " + path)
    print("screenshots:")
    for path in screens:
        print("  " + path)
    print("installed tree (under %s):" % root)
    for path in installed:
        print("  " + path)
    if launches:
        print("desktop app launched with: " + " ".join(launches[-1]))
    if leftovers:
        print("stopped what was left running: " + ", ".join(leftovers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
