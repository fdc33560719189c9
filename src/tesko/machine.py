"""What this machine offers a run: its cores and the memory available now, and the sizes users
give for memory ("4G", "500M", "auto")."""

from __future__ import annotations

import os
import re

from tesko.errors import UsageError

_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([kmgt]?)i?b?\s*$", re.IGNORECASE)
# The share of the available memory an automatic budget takes: the rest stays for the page cache,
# which the index files and chunk files go through, and for other programs.
AUTO_MEMORY_SHARE = 0.5
# What an automatic budget falls back to where the available memory cannot be read.
FALLBACK_MEMORY = 2 << 30


def cores() -> int:
    """Cores this process may run on (its affinity mask, which batch schedulers set)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def available_memory() -> int | None:
    """Bytes of memory available to new work now (MemAvailable), or None where it is not known."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def parse_size(text: str, option: str = "memory") -> int:
    """A size such as 4G, 500M or 1.5g in bytes (binary units); UsageError naming ``option``."""
    m = _SIZE.match(text)
    if m is None:
        raise UsageError(f"{option} takes a size such as 4G or 500M, got {text!r}")
    scale = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}[m.group(2).lower()]
    return int(float(m.group(1)) * scale)


def memory_budget(text: str, shares: int = 1, option: str = "memory", remote: bool = False) -> tuple[int, str]:
    """The byte budget of one of ``shares`` tasks running at once on this machine, and how it was
    chosen (for the log). "auto" takes AUTO_MEMORY_SHARE of the memory available now; for tasks on
    other machines (``remote``) it is FALLBACK_MEMORY."""
    if text.strip().lower() != "auto":
        return max(1, parse_size(text, option)), "as given"
    if remote:
        return FALLBACK_MEMORY, f"auto: {FALLBACK_MEMORY / 2**30:.0f} GiB a task on the scheduler's workers"
    available = available_memory()
    if available is None:
        return FALLBACK_MEMORY, f"auto: {FALLBACK_MEMORY / 2**30:.0f} GiB, the available memory is not known"
    budget = max(1, int(available * AUTO_MEMORY_SHARE) // max(1, shares))
    each = f" shared by {shares} tasks" if shares > 1 else ""
    return budget, f"auto: {AUTO_MEMORY_SHARE:.0%} of the {available / 2**30:.1f} GiB available{each}"
