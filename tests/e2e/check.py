#!/usr/bin/env python3
"""One end-to-end case: runs flow.py with a fault and checks what the user and the machine are left with.

  check.py --flow flow.py --build DIR --keys DIR --port N --out DIR --fault MODE

Every case: exit code 0 within the time, nothing left running. The plain run installs and launches the
desktop app; each failure ends on the error screen with its display code; the quit ends quietly. A failed
or quit run leaves no half-installed desktop app.
"""

import argparse
import json
import re
import subprocess
import sys

DISPLAY_CODE = re.compile(r"VLTQMT(BTS|AGT)[0-9A-F]{8}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--flow", required=True)
    p.add_argument("--fault", required=True)
    args, rest = p.parse_known_args()
    run = subprocess.run([sys.executable, args.flow, "--headless", "--fault", args.fault] + rest)
    if run.returncode == 77:
        return 77
    if run.returncode != 0:
        print("flow.py failed with %d" % run.returncode)
        return 1
    out = rest[rest.index("--out") + 1]
    with open(out + "/result.json") as f:
        result = json.load(f)
    problems = []
    if result["timed_out"]:
        problems.append("the program did not end in time")
    if result["exit_code"] != 0:
        problems.append("exit code %d, not 0" % result["exit_code"])
    if result["leftovers"]:
        problems.append("left running: " + ", ".join(result["leftovers"]))
    if not result["screens"]:
        problems.append("no screen was shown")
    codes = sorted(set(m.group(0) for m in DISPLAY_CODE.finditer(result["log_text"])))
    error_screen = any(path.endswith("-error.png") for path in result["screens"])
    if args.fault in ("none", "quit") and error_screen:
        problems.append("an error screen was shown")
    if args.fault not in ("none", "quit") and not error_screen:
        problems.append("no error screen was shown")
    installed = [path for path in result["installed"] if not path.endswith("Quillmarch.launched")]
    if args.fault == "none":
        if codes:
            problems.append("error shown: " + ", ".join(codes))
        if not any(path.endswith("-splash.png") for path in result["screens"]):
            problems.append("the install form was not shown")
        if not result["launches"]:
            problems.append("the desktop app was not launched")
        elif "--install" not in result["launches"][-1]:
            problems.append("the desktop app was not launched to install: %s" % result["launches"][-1])
        if "games/Quillmarch/Quillmarch" not in installed:
            problems.append("the desktop app is not installed: %s" % installed)
    elif args.fault == "quit":
        if codes:
            problems.append("the quit showed an error: " + ", ".join(codes))
        if result["launches"]:
            problems.append("the desktop app was launched after the quit")
    else:
        if not codes:
            problems.append("no error screen with a display code")
        if result["launches"]:
            problems.append("the desktop app was launched after the failure")
    if args.fault != "none" and installed and "games/Quillmarch/Quillmarch" not in installed:
        problems.append("half an install left behind: %s" % installed)
    for problem in problems:
        print("FAIL %s: %s" % (args.fault, problem))
    print("screens: " + ", ".join(result["screens"]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
