import random

import numpy as np
import pytest

from tesko.kmer_processing import encode_kmer, get_kmers_numeric, get_sliding_kmers_numeric

from support.kmer_model import model_code, model_windows


@pytest.mark.parametrize(
    "text, code",
    [
        ("A", 0), ("C", 1), ("T", 2), ("G", 3), ("U", 2),
        ("AC", 1), ("CA", 4), ("GGGG", 255), ("acgt", 0b00011110),
        ("G" * 32, 2**64 - 1), ("T" * 31, int("2" * 31, 4)),
        ("ACGT\r", 0b00011110),  # line-end left on a whitelist line
        (b"ACGU", 0b00011110),
    ],
)
def test_encode_kmer_known_codes(text, code):
    assert encode_kmer(text) == code


@pytest.mark.parametrize("text", ["", "ACNGT", "AC GT", "A1", "ACG-T", "G" * 33, "ÄCGT", "0123", "+1"])
def test_encode_kmer_rejects_text_it_cannot_encode(text):
    with pytest.raises(ValueError):
        encode_kmer(text)


def test_encode_kmer_with_size():
    assert encode_kmer("ACGTA", 5) == model_code("ACGTA")
    with pytest.raises(ValueError, match="expected 4"):
        encode_kmer("ACGTA", 4)
    with pytest.raises(ValueError):
        encode_kmer("ACGTA", 0)
    with pytest.raises(TypeError):
        encode_kmer(None)


def test_encoders_agree_with_model_on_random_sequences():
    rng = random.Random(7)
    for _ in range(50):
        seq = "".join(rng.choice("ACGTacgtNU") for _ in range(rng.randint(0, 80)))
        k = rng.randint(1, 32)
        step = rng.randint(1, 9)
        assert list(get_kmers_numeric(seq, k, step)) == model_windows(seq, k, step)
        assert list(get_kmers_numeric(seq.encode(), k)) == model_windows(seq, k, k)
        for rm in (False, True):
            assert list(get_sliding_kmers_numeric(seq, k, remove_noncomplex=rm)) == model_windows(
                seq, k, 1, rm
            )
        for i in range(len(seq) - k + 1):
            w = seq[i : i + k]
            if all(c in "ACGTUacgtu" for c in w):
                assert encode_kmer(w, k) == model_code(w)


@pytest.mark.parametrize(
    "seq, k, kept",
    [
        ("AAAAAAAA", 4, []),            # homopolymer
        ("ACACACAC", 4, []),            # dinucleotide repeat
        ("ACGACGACG", 3, ["ACG", "CGA", "GAC", "ACG", "CGA", "GAC", "ACG"]),  # period three stays
        ("AAAAC", 4, ["AAAC"]),
        ("ACN", 2, []),                 # k <= 2: every k-mer has period <= 2
    ],
)
def test_low_complexity_kmers_are_left_out(seq, k, kept):
    assert list(get_sliding_kmers_numeric(seq, k)) == [model_code(w) for w in kept]
    # and kept when asked
    assert list(get_sliding_kmers_numeric(seq, k, remove_noncomplex=False)) == model_windows(seq, k)


@pytest.mark.parametrize("fn", [get_kmers_numeric, get_sliding_kmers_numeric])
def test_window_encoders_return_uint64_and_handle_short_input(fn):
    out = fn("ACG", 4)
    assert isinstance(out, np.ndarray) and out.dtype == np.uint64 and len(out) == 0
    assert fn("", 3).dtype == np.uint64
    with pytest.raises(ValueError):
        fn("ACGT", 33)
    with pytest.raises(TypeError):
        fn(123, 3)


def test_get_kmers_numeric_rejects_bad_jump():
    with pytest.raises(ValueError):
        get_kmers_numeric("ACGT", 2, 0)


def test_numpy_fallback_agrees_with_native_encoder():
    from tesko.kmer_processing import _native_window_codes, _window_codes_py

    assert _native_window_codes is not None
    rng = random.Random(11)
    for _ in range(30):
        seq = "".join(rng.choice("ACGTNu") for _ in range(rng.randint(0, 60)))
        k, step, rm = rng.randint(1, 32), rng.randint(1, 5), rng.random() < 0.5
        assert _window_codes_py(seq.encode(), k, step, rm).tolist() == _native_window_codes(seq, k, step, rm).tolist()
