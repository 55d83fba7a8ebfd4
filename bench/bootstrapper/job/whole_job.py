#!/usr/bin/env python3
"""The program's whole main job against the local stand-ins, beside the download and the extraction of its
desktop-app package measured alone in the same run.

Each round runs tests/e2e/flow.py (headless, no fault) with a desktop app of --mb MB, which the stand-in
agent downloads from a file server and extracts with the program's extractor; then the same download and
the same extraction alone (the stand-in agent's --install-step). Goal: the job takes at most 1.5 times
download + extraction. Prints the median and the spread (lowest to highest) of every figure over the rounds.

  whole_job.py --build DIR [--rounds 5] [--mb 100] [--port N] [--out DIR]

DIR is a build with the stand-ins' embedded settings (scripts/run makes build/run; scripts/test
build/e2e), holding veltrane-setup, the stand-ins and tsrbuild; the port is the one its settings name.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import flow  # noqa: E402  (its file server)

STAMP = re.compile(r"^\w (\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d\.\d+) ")


def log_seconds(text, start_marker, end_marker):
    """Seconds between the first log lines holding the two markers, or None."""
    times = {}
    for line in text.splitlines():
        for marker in (start_marker, end_marker):
            if marker in line and marker not in times:
                m = STAMP.match(line)
                if m:
                    times[marker] = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
    if start_marker in times and end_marker in times:
        return times[end_marker] - times[start_marker]
    return None


def step(agent, *args):
    out = subprocess.run([agent, "--install-step"] + list(args), capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("install step %s failed" % args[0])
    return float(out.stdout.strip())


def describe(name, values, unit="s"):
    return "%-28s median %8.3f %s   spread %.3f .. %.3f" % (name, statistics.median(values), unit, min(values),
                                                            max(values))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--mb", type=int, default=100)
    p.add_argument("--port", type=int)
    p.add_argument("--out", default=None)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    keys = os.path.join(build, "standins", "keys")
    port = args.port
    if port is None:
        with open(os.path.join(build, "standins", "port")) as f:
            port = int(f.read().split()[0])
    out = os.path.abspath(args.out or os.path.join(build, "whole-job"))
    agent = os.path.join(build, "tests/peers/agent/Agent.exe")
    jobs, downloads, extractions, ratios, forms = [], [], [], [], []
    for round_index in range(args.rounds):
        run = os.path.join(out, "round-%d" % round_index)
        code = subprocess.run([sys.executable, os.path.join(ROOT, "tests/e2e/flow.py"), "--build", build,
                               "--keys", keys, "--port", str(port), "--out", run, "--headless",
                               "--app-mb", str(args.mb)], stdout=subprocess.DEVNULL).returncode
        with open(os.path.join(run, "result.json")) as f:
            result = json.load(f)
        if code != 0 or result["exit_code"] != 0 or result["timed_out"] or not result["launches"]:
            print("round %d: the job did not run to its end (see %s)" % (round_index, run))
            return 1
        job = result["program_seconds"]
        form = log_seconds(result["log_text"], "Waiting for user to finish installation configuration",
                           "Tracking agent progress for zone: ZONE_INSTALLCLIENT")
        # The same package, downloaded and extracted alone.
        packages = os.path.join(run, "root", "packages")
        files = flow.FileServer(packages)
        try:
            download_file = os.path.join(run, "alone.tsr")
            download = step(agent, "download", files.url("app.tsr"), download_file)
        finally:
            files.stop()
        target = os.path.join(run, "alone")
        extraction = step(agent, "extract", download_file, target)
        shutil.rmtree(target, ignore_errors=True)
        os.remove(download_file)
        shutil.rmtree(os.path.join(run, "root", "games"), ignore_errors=True)
        jobs.append(job)
        downloads.append(download)
        extractions.append(extraction)
        ratios.append(job / (download + extraction))
        if form is not None:
            forms.append(form)
        print("round %d: job %.3f s, download %.3f s, extraction %.3f s, ratio %.2f" %
              (round_index, job, download, extraction, ratios[-1]))
    print("desktop-app package: %d MB of data, %d rounds" % (args.mb, args.rounds))
    print(describe("whole job", jobs))
    print(describe("download alone", downloads))
    print(describe("extraction alone", extractions))
    if forms:
        print(describe("install-form wait in the job", forms))
    print(describe("job / (download+extraction)", ratios, "x"))
    print("goal: at most 1.5x -> %s" % ("met" if statistics.median(ratios) <= 1.5 else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
