"""Targets to quantify: FASTA records, optionally grouped (transcripts into genes), on one or both strands."""

from __future__ import annotations

import csv
import os
import re
from dataclasses import dataclass, field
from typing import Iterable, Mapping, Sequence

from tesko.errors import ParameterError, TeskoError, UsageError

STRANDS = ("forward", "reverse", "both")
_COMPLEMENT = str.maketrans("ACGTUN", "TGCAAN")


def reverse_complement(seq: str) -> str:
    return seq.translate(_COMPLEMENT)[::-1]


@dataclass
class Targets:
    """Named groups of sequences, in the order of their first record."""

    names: list[str]
    sequences: list[list[str]]  # upper case, forward strand
    n_records: int = 0
    source: str | None = None
    grouping: str = "record"
    extra: dict = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.names)

    def groups(self, strand: str = "forward") -> list[list[str]]:
        """The sequence groups for quantification on ``strand``."""
        if strand not in STRANDS:
            raise UsageError(f"strand must be one of {', '.join(STRANDS)}, not {strand!r}")
        if strand == "forward":
            return [list(g) for g in self.sequences]
        if strand == "reverse":
            return [[reverse_complement(s) for s in g] for g in self.sequences]
        return [list(g) + [reverse_complement(s) for s in g] for g in self.sequences]


_NOT_A_BASE = re.compile(r"[^ACGTU]")


def _clean(seq: str) -> str:
    # Soft-masked (lower-case) bases would never match: the counting engine reads only upper case.
    # Ambiguity codes (R, Y, ... and anything else not a base) become N: the engine never uses a tile
    # holding an N, while other letters would be read as A and could hit.
    return _NOT_A_BASE.sub("N", seq.upper())


def _group_name_by_regex(pattern: re.Pattern[str], name: str, path: str | None) -> str:
    m = pattern.search(name)
    if m is None:
        raise TeskoError(f"record {name!r} does not match --group-by {pattern.pattern!r}", path)
    if m.groups():
        value = next((g for g in m.groups() if g is not None), None)
        if value is None:
            raise TeskoError(f"record {name!r}: --group-by {pattern.pattern!r} captured nothing", path)
        return value
    return m.group(0)


def read_group_table(path: str) -> dict[str, str]:
    """A two-column table (tab separated, optional header): record name -> group name."""
    from tesko.xopen import xopen

    table: dict[str, str] = {}
    try:
        with xopen(path, "rt") as f:
            for lineno, row in enumerate(csv.reader(f, delimiter="\t"), 1):
                if not row or row[0].startswith("#"):
                    continue
                if len(row) < 2:
                    raise TeskoError(f"line {lineno}: expected 'record<TAB>group', got {row[0]!r}", path)
                table[row[0].strip()] = row[1].strip()
    except FileNotFoundError:
        raise TeskoError("no such file", path) from None
    return table


def _record_key(name: str) -> str:
    # FASTA names are "id description"; group tables name records by their id.
    return name.split(None, 1)[0] if name.strip() else name


def group_records(records: Iterable[tuple[str, str]], group_by: str | None = None,
                  groups: Mapping[str, str] | None = None, source: str | None = None) -> Targets:
    """Groups (name, sequence) records: by the first capture group (or whole match) of the regular
    expression ``group_by`` on the record name, by the table ``groups`` (record id -> group), or one
    group per record."""
    if group_by is not None and groups is not None:
        raise ParameterError("{group_by:name} and {groups:name} cannot be used together", group_by=group_by,
                             groups="...")
    pattern = None
    if group_by is not None:
        try:
            pattern = re.compile(group_by)
        except re.error as e:
            raise ParameterError(f"{{group_by}} is not a valid regular expression ({e})", group_by=group_by) from None
    order: dict[str, int] = {}
    names: list[str] = []
    seqs: list[list[str]] = []
    n = 0
    for name, seq in records:
        n += 1
        key = _record_key(name)
        if pattern is not None:
            group = _group_name_by_regex(pattern, name, source)
        elif groups is not None:
            found = groups.get(key)
            if found is None:
                found = groups.get(name)
            if found is None:
                raise TeskoError(f"record {key!r} is not in the --groups table", source)
            group = found
        else:
            group = key
        i = order.get(group)
        if i is None:
            order[group] = i = len(names)
            names.append(group)
            seqs.append([])
        seqs[i].append(_clean(seq))
    grouping = "regex" if pattern is not None else ("table" if groups is not None else "record")
    return Targets(names, seqs, n, source, grouping)


def read_targets(path: str | os.PathLike[str], group_by: str | None = None,
                 groups: Mapping[str, str] | str | None = None) -> Targets:
    """Reads a FASTA file of targets, plain or compressed, and groups its records. A FASTQ file is
    refused: reads given as targets by mistake would make as many targets as reads."""
    import dnaio

    path = os.fspath(path)
    if isinstance(groups, (str, os.PathLike)):
        groups = read_group_table(os.fspath(groups))
    if not os.path.exists(path):
        raise TeskoError("no such file", path)
    fastq = TeskoError("is a FASTQ file (reads); targets are a FASTA file of sequences to count", path)
    try:
        if _first_character(path) == "@":
            raise fastq
        with dnaio.open(path) as f:
            if isinstance(f, dnaio.FastqReader):
                raise fastq
            records = [(r.name, r.sequence) for r in f]
    except (dnaio.FileFormatError, dnaio.UnknownFileFormat, EOFError, OSError, ValueError) as e:
        raise TeskoError(f"cannot read targets ({' '.join(str(e).split())})", path) from None
    if not records:
        raise TeskoError("no target records", path)
    return group_records(records, group_by, groups, path)


def _first_character(path: str) -> str:
    """The first character of a (possibly compressed) file that is not white space ("" if none)."""
    from tesko.xopen import xopen

    with xopen(path, "rt") as f:
        while True:
            block = f.read(4096)
            if not block:
                return ""
            text = block.lstrip()
            if text:
                return text[0]


def targets_from(obj: "str | os.PathLike[str] | Targets | Mapping[str, str | Sequence[str]] | Sequence[tuple[str, str]]",
                 group_by: str | None = None, groups: Mapping[str, str] | str | None = None) -> Targets:
    """Targets from a FASTA path, a Targets object, a {name: sequence or sequences} mapping, or
    (name, sequence) pairs."""
    if isinstance(obj, Targets):
        return obj
    if isinstance(obj, (str, os.PathLike)):
        return read_targets(obj, group_by, groups)
    if isinstance(groups, (str, os.PathLike)):
        groups = read_group_table(os.fspath(groups))
    if isinstance(obj, Mapping):
        records = []
        for name, value in obj.items():
            for seq in ([value] if isinstance(value, str) else list(value)):
                records.append((str(name), seq))
        if group_by is None and groups is None:
            # A mapping names its groups itself: several sequences under one name are one group.
            names = [str(k) for k in obj]
            seqs = [[_clean(v)] if isinstance(v, str) else [_clean(s) for s in v] for v in obj.values()]
            return Targets(names, seqs, len(records), None, "mapping")
        return group_records(records, group_by, groups)
    return group_records([(str(n), s) for n, s in obj], group_by, groups)
