"""K-mer encoders.

A k-mer code packs a DNA word into an unsigned 64-bit integer, two bits per base, the first base
in the most significant position of the used bits: A=0, C=1, T=2, G=3.  U counts as T and lower
case (soft-masked) bases count like upper case, so at most 32 bases fit into one code.

Bases other than ACGTU:

* ``encode_kmer`` raises ValueError for any text it cannot encode (an N, a digit, an empty text,
  more than 32 bases).  Surrounding whitespace (e.g. the carriage return of a Windows line end)
  is ignored.
* The sliding encoders and the native FASTQ parsers skip every window that holds such a base;
  the windows around it are still produced.

Low complexity: a k-mer is low-complexity when it repeats with a period of one or two bases,
i.e. it is a homopolymer (AAAA...) or a dinucleotide repeat (ACAC...).  For k of 1 or 2 this
holds for every k-mer.  ``get_sliding_kmers_numeric`` leaves those out unless asked not to.
"""

from __future__ import annotations

import re

import numpy as np

__all__ = ["encode_kmer", "get_sliding_kmers_numeric", "get_kmers_numeric", "MAX_KMER_SIZE"]

MAX_KMER_SIZE = 32

_VALID = re.compile(r"[ACGTUacgtu]+")
_TO_DIGITS = str.maketrans("ACTGUactgu", "0123201232")
# Codes of the sliding encoders, by byte; 4 marks a base that cannot be encoded.
_BASE_CODE = np.full(256, 4, dtype=np.uint8)
for _b, _c in zip(b"ACTGUactgu", (0, 1, 2, 3, 2, 0, 1, 2, 3, 2)):
    _BASE_CODE[_b] = _c

# The native encoder does the same as _window_codes_py without temporaries per base.
try:
    from tesko.fastq_processing import _window_codes as _native_window_codes
except ImportError:  # a build without it still works, only slower
    _native_window_codes = None  # type: ignore[assignment]


def _check_kmer_size(kmer_size) -> int:
    if isinstance(kmer_size, bool) or not isinstance(kmer_size, (int, np.integer)):
        raise TypeError(f"kmer_size must be an int, got {type(kmer_size).__name__}")
    kmer_size = int(kmer_size)
    if not 1 <= kmer_size <= MAX_KMER_SIZE:
        raise ValueError(f"kmer_size must be between 1 and {MAX_KMER_SIZE}, got {kmer_size}")
    return kmer_size


def encode_kmer(text, kmer_size=None) -> int:
    """Return the k-mer code of ``text`` (str or bytes of A, C, G, T, U in either case).

    With ``kmer_size`` the text must hold exactly that many bases.  Raises ValueError for text
    that cannot be encoded and TypeError for a non-text argument.
    """
    if isinstance(text, (bytes, bytearray, memoryview)):
        try:
            text = bytes(text).decode("ascii")
        except UnicodeDecodeError:
            raise ValueError("cannot encode k-mer: text is not ASCII") from None
    elif not isinstance(text, str):
        raise TypeError(f"k-mer text must be str or bytes, got {type(text).__name__}")
    text = text.strip()
    if not _VALID.fullmatch(text):
        shown = text if len(text) <= 40 else text[:37] + "..."
        raise ValueError(f"cannot encode k-mer {shown!r}: only A, C, G, T and U bases can be encoded")
    if kmer_size is not None:
        kmer_size = _check_kmer_size(kmer_size)
        if len(text) != kmer_size:
            raise ValueError(f"k-mer {text!r} has {len(text)} bases, expected {kmer_size}")
    if len(text) > MAX_KMER_SIZE:
        raise ValueError(f"cannot encode {len(text)} bases: a code holds at most {MAX_KMER_SIZE}")
    return int(text.translate(_TO_DIGITS), 4)


def _as_bytes(sequence) -> bytes:
    if isinstance(sequence, str):
        # Non-ASCII characters are no bases: replacing them keeps the window positions intact.
        return sequence.encode("ascii", "replace")
    if isinstance(sequence, (bytes, bytearray, memoryview)):
        return bytes(sequence)
    raise TypeError(f"sequence must be str or bytes, got {type(sequence).__name__}")


def _window_codes(sequence, kmer_size, step, remove_noncomplex):
    if _native_window_codes is not None:
        return _native_window_codes(sequence, kmer_size, step, remove_noncomplex)
    return _window_codes_py(_as_bytes(sequence), kmer_size, step, remove_noncomplex)


def _window_codes_py(seq: bytes, k: int, step: int, remove_noncomplex: bool) -> np.ndarray:
    n = len(seq) - k + 1
    if n <= 0:
        return np.zeros(0, dtype=np.uint64)
    base = _BASE_CODE[np.frombuffer(seq, dtype=np.uint8)].astype(np.uint64)
    starts = np.arange(0, n, step)
    codes = np.zeros(len(starts), dtype=np.uint64)
    bad = np.zeros(len(starts), dtype=bool)
    for i in range(k):
        b = base[starts + i]
        bad |= b == 4
        codes = (codes << np.uint64(2)) | (b & np.uint64(3))
    keep = ~bad
    if remove_noncomplex:
        keep &= ~_low_complexity(codes, k)
    return codes[keep]


def _low_complexity(codes: np.ndarray, k: int) -> np.ndarray:
    # Period one or two: every base equals the base two positions further on.
    if k <= 2:
        return np.ones(len(codes), dtype=bool)
    mask = np.uint64((1 << (2 * (k - 2))) - 1)
    return (codes >> np.uint64(4)) == (codes & mask)


def get_sliding_kmers_numeric(sequence, kmer_size, remove_noncomplex=True) -> np.ndarray:
    """Codes of the k-mers at every start position of ``sequence``, in order, as uint64 array.

    Windows holding a base other than ACGTU are skipped; with ``remove_noncomplex`` the
    low-complexity k-mers (period one or two) are left out as well.  Repeats are kept.
    """
    kmer_size = _check_kmer_size(kmer_size)
    return _window_codes(sequence, kmer_size, 1, bool(remove_noncomplex))


def get_kmers_numeric(sequence, kmer_size, jump_amount=None) -> np.ndarray:
    """Codes of the k-mers starting at 0, ``jump_amount``, 2 * ``jump_amount``, ... (uint64 array).

    ``jump_amount`` defaults to ``kmer_size`` (non-overlapping k-mers), the stepping of
    ``KmerFastqParser``.  Windows holding a base other than ACGTU are skipped; nothing else is
    filtered.
    """
    kmer_size = _check_kmer_size(kmer_size)
    if jump_amount is None:
        jump_amount = kmer_size
    if isinstance(jump_amount, bool) or not isinstance(jump_amount, (int, np.integer)):
        raise TypeError(f"jump_amount must be an int, got {type(jump_amount).__name__}")
    if jump_amount < 1:
        raise ValueError(f"jump_amount must be at least 1, got {jump_amount}")
    return _window_codes(sequence, kmer_size, int(jump_amount), False)
