#!/usr/bin/env python3
"""Proves each source check by fixtures: every file in fixtures/ holds a tree
that breaks one rule, and the check it names must fail on it with the message
it expects; clean.fixture holds a tree every check must pass.

A fixture is a text file:
    // check: check-time                         the script under scripts/
    // expect: steady_clock: use platform::Clock  a piece of what it must print
    // file: client/reads_clock.cpp              then that file's lines, up to the next "// file:"
Each runs in a scratch tree holding the clone's cmake/layers.cmake, README.md and
.clang-format, plus the fixture's files (which may replace those three)."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent / "fixtures"
CHECKS = ("check-layers", "check-time", "check-tests", "check-format")
SHARED = ("cmake/layers.cmake", "README.md", ".clang-format")


def parse(path):
    """(check, expected text, {relative path: text}) of one fixture."""
    check, expect, files, current = None, None, {}, None
    for line in path.read_text(encoding="utf-8").split("\n"):
        marker = line[2:].strip() if line.startswith(("//", "# ")) else ""
        if marker.startswith("file: "):
            current = marker[len("file: "):]
            files[current] = []
        elif current is not None:
            files[current].append(line)
        elif marker.startswith("check: "):
            check = marker[len("check: "):]
        elif marker.startswith("expect: "):
            expect = marker[len("expect: "):]
    return check, expect, {name: "\n".join(lines).rstrip("\n") + "\n" for name, lines in files.items()}


def run(check, files):
    """The check's exit status and output on a scratch tree holding `files`."""
    with tempfile.TemporaryDirectory() as scratch:
        tree = pathlib.Path(scratch)
        for name in SHARED:
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(ROOT / name, tree / name)
        for name, text in files.items():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            (tree / name).write_text(text, encoding="utf-8")
        script = ROOT / "scripts" / check
        command = ["bash", str(script)] if check == "check-format" else [sys.executable, str(script)]
        done = subprocess.run(command + ["--root", str(tree)], capture_output=True, text=True)
        return done.returncode, (done.stdout + done.stderr).replace(str(tree) + "/", "")


def main():
    faults, count = [], 0
    for path in sorted(HERE.glob("*.fixture")):
        check, expect, files = parse(path)
        if path.name == "clean.fixture":
            for name in CHECKS:
                status, out = run(name, files)
                count += 1
                if status != 0:
                    faults.append(f"{path.name}: {name} refused a clean tree:\n{out}")
            continue
        if check not in CHECKS or not expect or not files:
            faults.append(f"{path.name}: needs a '// check:' of {', '.join(CHECKS)}, an '// expect:' and a '// file:'")
            continue
        status, out = run(check, files)
        count += 1
        if status == 0:
            faults.append(f"{path.name}: {check} passed a tree that breaks its rule")
        elif expect not in out:
            faults.append(f"{path.name}: {check} failed without saying \"{expect}\":\n{out}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-fixtures: {len(faults)} of {count} runs went wrong", file=sys.stderr)
        return 1
    print(f"check-fixtures: every check refuses its bad trees and passes the clean one ({count} runs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
