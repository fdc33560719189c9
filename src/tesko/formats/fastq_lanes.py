"""Read 1 / read 2 file pairs (lanes) of a sequencing run, as facilities name them:
``SAMPLE_S1_L001_R1_001.fastq.gz`` and ``..._R2_...`` (the lane part may be missing when lanes were
merged; index reads I1/I2 are ignored)."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

from tesko.errors import TeskoError, UsageError

__all__ = ["Lane", "find_lanes", "pair_arguments"]

_NAME = re.compile(
    r"^(?P<sample>.+?)_S(?P<snum>\d+)(?:_L(?P<lane>\d+))?_R(?P<read>[12])_(?P<part>\d+)"
    r"\.(?:fastq|fq)(?:\.gz|\.zst|\.bz2|\.xz)?$")


@dataclass(frozen=True)
class Lane:
    read1: str  # barcode read
    read2: str  # cDNA read

    def files(self) -> list[str]:
        return [self.read1, self.read2]


def find_lanes(directory: str, sample: str | None = None) -> list[Lane]:
    """Every R1/R2 pair of ``sample`` in ``directory`` (all of the only sample there when None)."""
    if not os.path.isdir(directory):
        raise TeskoError("not a directory (--fastqs takes the folder holding the FASTQ files)", directory)
    found: dict[tuple[str, str, str, str], dict[str, str]] = {}
    for name in sorted(os.listdir(directory)):
        m = _NAME.match(name)
        if m is None:
            continue
        key = (m["sample"], m["snum"], m["lane"] or "", m["part"])
        found.setdefault(key, {})[m["read"]] = os.path.join(directory, name)
    samples = sorted({k[0] for k in found})
    if not samples:
        raise TeskoError("no FASTQ files named like SAMPLE_S1_L001_R1_001.fastq.gz", directory)
    if sample is None:
        if len(samples) > 1:
            raise UsageError(f"{directory} holds several samples ({', '.join(samples)}): choose one with --sample")
        sample = samples[0]
    elif sample not in samples:
        raise TeskoError(f"no FASTQ files of sample {sample!r} (found: {', '.join(samples)})", directory)
    lanes = []
    for key in sorted(k for k in found if k[0] == sample):
        reads = found[key]
        if set(reads) != {"1", "2"}:
            have = next(iter(reads.values()))
            missing = "R2" if "1" in reads else "R1"
            raise TeskoError(f"has no {missing} partner in the folder", have)
        lanes.append(Lane(reads["1"], reads["2"]))
    return lanes


def pair_arguments(paths: list[str]) -> list[Lane]:
    """R1 R2 [R1 R2 ...] from the command line as lanes."""
    if len(paths) % 2:
        raise UsageError(f"reads come in pairs (R1 R2 [R1 R2 ...]); got {len(paths)} file(s)")
    return [Lane(paths[i], paths[i + 1]) for i in range(0, len(paths), 2)]
