"""Background k-mer models on disk: built from a reference or a Jellyfish FASTA dump, loaded for quantification.

The model file holds no k-mer size, so loading checks what it can: the file length against its
record count, that no code is wider than the index's k-mers, and (for models of some size) that
the widest code is as wide as the index's k-mers.
"""

from __future__ import annotations

import os

import numpy as np

from tesko.output_folder import atomic_output
from tesko.errors import TeskoError

_RECORD = np.dtype([("code", "<u8"), ("count", "<u2")])
_RECORDS_TO_JUDGE_K = 64


def _check_model_file(path: str, kmer_size: int) -> int:
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(8)
    except FileNotFoundError:
        raise TeskoError("no such background model", path) from None
    if len(head) < 8:
        raise TeskoError("not a background model (shorter than its 8-byte header)", path)
    n = int(np.frombuffer(head, "<u8")[0])
    if size != 8 + 10 * n:
        raise TeskoError(f"not a background model or truncated: {n:,} records need {8 + 10 * n:,} bytes, "
                         f"the file has {size:,}", path)
    if n:
        records = np.fromfile(path, dtype=_RECORD, count=n, offset=8)
        widest = int(records["code"].max())
        if kmer_size < 32 and widest >> (2 * kmer_size):
            raise TeskoError(f"holds k-mers longer than the index's k = {kmer_size}; build it with -k {kmer_size}", path)
        # The file holds no k, but a model of shorter k-mers shows it: among this many codes, one with
        # a first base other than A is all but certain, and a shorter k leaves those bits empty.
        looks_like = (widest.bit_length() + 1) // 2
        if n >= _RECORDS_TO_JUDGE_K and looks_like < kmer_size:
            raise TeskoError(f"holds k-mers of at most {looks_like} bases, not the index's k = {kmer_size}: "
                             f"a model of another k matches nothing; build it with -k {kmer_size}", path)
    return n


def load_background(path: str | os.PathLike[str], kmer_size: int):
    """A BackgroundModel read from ``path`` for k-mers of ``kmer_size`` bases."""
    from tesko.barcodes import BackgroundModel

    path = os.fspath(path)
    _check_model_file(path, kmer_size)
    model = BackgroundModel(kmer_size, verbose=False)
    try:
        model.load(os.fsencode(path))
    except UnicodeEncodeError:
        raise TeskoError("background model paths must be ASCII", path) from None
    return model


def build_background(source: str | os.PathLike[str], output: str | os.PathLike[str], kmer_size: int,
                     jellyfish: bool = False, consecutive_genes: bool = True) -> dict:
    """Builds a background model from a reference FASTA (records named "GENE:..." of one gene count
    once when ``consecutive_genes``) or from a Jellyfish FASTA dump, and saves it to ``output``.

    Returns a summary (k-mers stored, records read). The file appears only when complete.
    """
    from tesko.barcodes import BackgroundModel

    source, output = os.fspath(source), os.fspath(output)
    if not os.path.exists(source):
        raise TeskoError("no such file", source)
    if not 1 <= kmer_size <= 32:
        raise TeskoError(f"k-mer size must be between 1 and 32, not {kmer_size}")
    model = BackgroundModel(kmer_size, verbose=False)
    try:
        if jellyfish:
            model.import_jellyfish_fasta(source)
        else:
            model.create_from_reference(source, consecutive_genes=consecutive_genes)
    except OverflowError as e:
        raise TeskoError(f"a count does not fit the model's 16 bits ({e})", source) from None
    except ValueError as e:
        raise TeskoError(f"cannot read ({' '.join(str(e).split())})", source) from None
    out_dir = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(out_dir):
        raise TeskoError("no such directory", out_dir)
    try:
        with atomic_output(output) as tmp:
            model.save(os.fsencode(tmp))
    except UnicodeEncodeError:
        raise TeskoError("background model paths must be ASCII", output) from None
    n = _check_model_file(output, kmer_size)
    return {"kmers": n, "kmer_size": kmer_size, "source": source, "jellyfish": jellyfish}
