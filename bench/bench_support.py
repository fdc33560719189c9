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
