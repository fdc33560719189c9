"""Helpers shared by the benchmarks (each bench_*.py runs as a script, so this folder is on sys.path)."""
from __future__ import annotations

import resource


def status_mb(field: str) -> float:
    """A memory field of /proc/self/status (VmHWM, RssFile, ...) in MB; nan where it is missing."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def peak_mb() -> float:
    """Peak RSS of this process image. VmHWM starts afresh at exec, unlike ru_maxrss, which a child
    inherits from its forking parent; ru_maxrss is the fallback where /proc is missing."""
    peak = status_mb("VmHWM")
    if peak == peak:
        return peak
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# Runs argv[2:] and writes its wall time and the peak RSS of its process tree into the file argv[1].
# A fresh interpreter, so that the peak is the command's own: a child started from a large process
# would count that process's pages until it execs.
_MEASURE = """
import resource, subprocess, sys, time
t = time.perf_counter()
rc = subprocess.call(sys.argv[2:])
seconds = time.perf_counter() - t
with open(sys.argv[1], "w") as f:
    f.write(f"{seconds} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0}")
sys.exit(rc)
"""


def run_measured(cmd: list[str], log_path: str) -> tuple[float, float, int]:
    """Runs cmd with its output into log_path; returns (wall seconds, peak RSS in MB of the command
    and every descendant it waited for, exit code)."""
    import subprocess
    import sys
    import tempfile

    with tempfile.NamedTemporaryFile("r", suffix=".measure") as out, open(log_path, "w") as log:
        rc = subprocess.call([sys.executable, "-c", _MEASURE, out.name, *cmd], stdout=log, stderr=subprocess.STDOUT)
        text = open(out.name).read().split()
    seconds, peak = (float(x) for x in text) if len(text) == 2 else (float("nan"), float("nan"))
    return seconds, peak, rc
