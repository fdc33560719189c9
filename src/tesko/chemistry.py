"""Library chemistries: where the cell barcode sits in read 1, which read carries the cDNA, and on
which strand of the transcript that read lies.

A preset names a barcode window (0-based, end exclusive, in read 1) for a common protocol; any
other layout is given as ``START:END`` (``--barcode`` on the command line).
"""

from __future__ import annotations

from dataclasses import dataclass

from tesko.errors import UsageError

__all__ = ["Chemistry", "CHEMISTRIES", "parse_barcode_window", "resolve_chemistry", "resolve_umi", "chemistry_rows",
           "strand_of"]


@dataclass(frozen=True)
class Chemistry:
    name: str
    description: str
    barcode_start: int
    barcode_end: int
    umi: tuple[int, int] | None
    kind: str  # the usual barcode dictionary: "single_cell" (whitelist) or "spatial"
    cdna_read: str = "R2"
    # Strand of the transcript the cDNA read carries, the default of ``tesko quantify --strand``:
    # "forward" for poly(dT)-primed 3' libraries (read 2 reads the transcript's sense), "reverse" for
    # 10x 5' (read 2 starts at the template-switch end and reads the antisense strand).
    strand: str = "forward"

    @property
    def barcode_window(self) -> tuple[int, int]:
        return self.barcode_start, self.barcode_end


CHEMISTRIES: dict[str, Chemistry] = {
    c.name: c
    for c in [
        Chemistry("10x-3p-v2", "10x Genomics Single Cell 3' v2", 0, 16, (16, 26), "single_cell"),
        Chemistry("10x-3p-v3", "10x Genomics Single Cell 3' v3 / v3.1", 0, 16, (16, 28), "single_cell"),
        Chemistry("10x-3p-v4", "10x Genomics GEM-X Single Cell 3' v4", 0, 16, (16, 28), "single_cell"),
        Chemistry("10x-5p", "10x Genomics Single Cell 5' (v1, v2)", 0, 16, (16, 26), "single_cell",
                  strand="reverse"),
        Chemistry("visium", "10x Genomics Visium spatial gene expression", 0, 16, (16, 28), "spatial"),
        Chemistry("stereo-seq", "Stereo-seq / STOmics (25-base coordinate id)", 0, 25, (25, 35), "spatial"),
        Chemistry("drop-seq", "Drop-seq", 0, 12, (12, 20), "single_cell"),
    ]
}

# Barcodes are packed two bits per base into 64 bits by the read parsers.
MAX_BARCODE_BASES = 31


def parse_barcode_window(text: str) -> tuple[int, int]:
    """``"START:END"`` (0-based, END exclusive) -> (start, end); UsageError when malformed."""
    parts = text.split(":")
    try:
        if len(parts) != 2:
            raise ValueError
        start, end = int(parts[0]), int(parts[1])
    except ValueError:
        raise UsageError(f"--barcode must be START:END (0-based, END exclusive), e.g. 0:16; got {text!r}") from None
    check_window(start, end)
    return start, end


def check_window(start: int, end: int) -> None:
    if start < 0 or end <= start:
        raise UsageError(f"barcode window {start}:{end} is empty or negative: START must be >= 0 and END > START")
    if end - start > MAX_BARCODE_BASES:
        raise UsageError(f"barcode window {start}:{end} is {end - start} bases; at most {MAX_BARCODE_BASES} are supported")


def resolve_chemistry(chemistry: str | None, barcode: str | None) -> tuple[str, tuple[int, int], Chemistry | None]:
    """The chemistry name for the record, its barcode window and the preset (None for a custom window)."""
    if chemistry and barcode:
        raise UsageError("give --chemistry or --barcode, not both (--barcode is for layouts without a preset)")
    if barcode:
        return "custom", parse_barcode_window(barcode), None
    if not chemistry:
        raise UsageError("say where the barcode is: --chemistry NAME (see --list-chemistries) or --barcode START:END")
    preset = CHEMISTRIES.get(chemistry.lower())
    if preset is None:
        raise UsageError(f"unknown chemistry {chemistry!r}; known: {', '.join(CHEMISTRIES)} "
                         "(or give the window with --barcode START:END)")
    return preset.name, preset.barcode_window, preset


def strand_of(chemistry: str | None) -> str | None:
    """The strand of a preset's cDNA reads; None for a custom window or an unknown name."""
    preset = CHEMISTRIES.get((chemistry or "").lower())
    return None if preset is None else preset.strand


# UMI codes are packed two bits per base into 32 bits beside the cell.
MAX_UMI_BASES = 16


def resolve_umi(preset: Chemistry | None, umi: str | None, no_umi: bool,
                barcode: tuple[int, int]) -> tuple[int, int] | None:
    """The UMI window to index molecules with, or None for a cell index: ``--umi START:END`` when
    given, else the preset's; ``--no-umi`` forces a cell index."""
    if no_umi:
        if umi:
            raise UsageError("give --umi or --no-umi, not both")
        return None
    if not umi:
        return preset.umi if preset is not None else None
    parts = umi.split(":")
    try:
        if len(parts) != 2:
            raise ValueError
        start, end = int(parts[0]), int(parts[1])
    except ValueError:
        raise UsageError(f"--umi must be START:END (0-based, END exclusive), e.g. 16:28; got {umi!r}") from None
    if start < 0 or end <= start:
        raise UsageError(f"UMI window {start}:{end} is empty or negative: START must be >= 0 and END > START")
    if end - start > MAX_UMI_BASES:
        raise UsageError(f"UMI window {start}:{end} is {end - start} bases; at most {MAX_UMI_BASES} are supported")
    if start < barcode[1] and barcode[0] < end:
        raise UsageError(f"UMI window {start}:{end} overlaps the barcode window {barcode[0]}:{barcode[1]}")
    return start, end


def chemistry_rows() -> list[tuple[str, str, str, str, str, str, str]]:
    """(name, barcode window, UMI, cDNA read, strand, dictionary, description) for every preset."""
    return [
        (c.name, f"R1 {c.barcode_start}:{c.barcode_end}", f"R1 {c.umi[0]}:{c.umi[1]}" if c.umi else "-",
         c.cdna_read, c.strand, "--whitelist" if c.kind == "single_cell" else "--spatial / --stomics", c.description)
        for c in CHEMISTRIES.values()
    ]
