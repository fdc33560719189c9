"""A deliberately plain model of the k-mer code, the reference every encoder is checked against."""

BASE = {"A": 0, "C": 1, "T": 2, "G": 3, "U": 2}


def model_code(text):
    code = 0
    for ch in text.upper():
        code = code * 4 + BASE[ch]
    return code


def model_windows(seq, k, step=1, remove_noncomplex=False):
    out = []
    for i in range(0, len(seq) - k + 1, step):
        w = seq[i : i + k].upper().replace("U", "T")
        if any(ch not in BASE for ch in w):
            continue
        if remove_noncomplex and all(w[j] == w[j + 2] for j in range(k - 2)):
            continue
        out.append(model_code(w))
    return out
