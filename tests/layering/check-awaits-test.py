#!/usr/bin/env python3
"""The await check names exactly the lines of the sample marked "flagged", and fails."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
sample = here / "await-conditions.sample"
check = here.parent.parent / "scripts" / "check-awaits.py"

expected = {number for number, line in enumerate(sample.read_text().splitlines(), 1) if "// flagged" in line}
run = subprocess.run([sys.executable, str(check), str(sample)], capture_output=True, text=True)
named = {int(line.rsplit(":", 1)[1]) for line in run.stdout.splitlines() if line.startswith(str(sample) + ":")}
if run.returncode != 1 or named != expected:
    print(f"exit status {run.returncode}; missed lines {sorted(expected - named)}, "
          f"wrongly named lines {sorted(named - expected)}\n{run.stdout}{run.stderr}")
    sys.exit(1)
