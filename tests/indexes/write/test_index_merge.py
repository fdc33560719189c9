import json
import logging

import numpy as np
import pytest

from tesko.indexes import merge_prefix_indices

from support.index_model import index_bytes, random_index, read_index, write_index

K, LP = 8, 3  # 64 buckets: random indexes share many buckets and some k-mers


def make_sources(tmp_path, seed, n_sources, cell_range=50, n_cells=None):
    rng = np.random.default_rng(seed)
    pool = [1, 2, 5, 9, 40, 63]  # other prefixes stay empty in every source
    shared = random_index(rng, 10, K, prefix_pool=pool, l_prefix=LP, cell_range=cell_range)
    dirs, models = [], []
    for i in range(n_sources):
        idx = random_index(rng, 30, K, prefix_pool=pool, l_prefix=LP, cell_range=cell_range)
        for code, cells in shared.items():  # the same k-mers in every source, overlapping cells
            idx[code] = sorted(set(idx.get(code, [])) | set(cells[: 1 + i]))
        d = tmp_path / f"src{i}"
        write_index(str(d), idx, K, LP, n_cells=(n_cells or [7, 30, 12])[i])
        dirs.append(str(d))
        models.append(idx)
    return dirs, models


def expected_merge(models, transform=lambda pos, cell: cell):
    out = {}
    for pos, idx in enumerate(models):
        for code, cells in idx.items():
            out.setdefault(code, set()).update(transform(pos, c) for c in cells)
    return {code: sorted(cells) for code, cells in out.items()}


def check_output(tmp_path, out, expected):
    assert read_index(str(out)) == expected
    ref = tmp_path / "reference"
    write_index(str(ref), expected, K, LP)
    assert index_bytes(out, with_meta=False) == index_bytes(ref, with_meta=False)


@pytest.mark.parametrize("n_sources", [2, 3])
@pytest.mark.parametrize("seed", [1, 2])
def test_shared_cell_space_is_the_union(tmp_path, n_sources, seed):
    dirs, models = make_sources(tmp_path, seed, n_sources)
    out = tmp_path / "new" / "merged"  # created with its parents
    assert merge_prefix_indices(dirs, str(out)) is None
    check_output(tmp_path, out, expected_merge(models))
    meta = json.loads((out / "meta.json").read_text())
    assert meta["n_cells"] == max([7, 30, 12][:n_sources])
    assert meta["merge_projects"] is False


def combine(shift, mask, projects):
    return lambda pos, cell: ((cell & mask) | (projects.get(pos, 0) << (shift % 32))) & 0xFFFFFFFF


@pytest.mark.parametrize(
    "mapping, shift, mask, projects",
    [
        (None, 23, 0x7FFFFF, None),
        ({0: (0, "a"), 1: (1, "b"), 2: [2]}, 23, 0x7FFFFF, {0: 0, 1: 1, 2: 2}),
        ({1: (3, "b")}, 23, 0x7FFFFF, {1: 3}),  # positions 0 and 2 missing: project 0
        ({0: (5,), 1: (6,), 2: (7,)}, 10, 0x3FF, {0: 5, 1: 6, 2: 7}),
        ({0: (1,), 1: (2,), 2: (3,)}, 30, 0x3FFFFFFF, {0: 1, 1: 2, 2: 3}),
        ({}, 23, 0x0F, {}),  # an empty mapping still combines (all project 0), bits above the mask are lost
    ],
)
def test_project_merge_combines_identifiers(tmp_path, mapping, shift, mask, projects):
    dirs, models = make_sources(tmp_path, 3, 3, cell_range=5000)
    out = tmp_path / "merged"
    merge_prefix_indices(dirs, str(out), True, mapping, shift, mask)
    transform = (lambda pos, cell: cell) if projects is None else combine(shift, mask, projects)
    check_output(tmp_path, out, expected_merge(models, transform))
    meta = json.loads((out / "meta.json").read_text())
    assert meta["n_cells"] == 7 + 30 + 12
    assert meta["project_id_shift"] == shift and meta["cell_id_mask"] == mask


def test_project_merge_default_layout(tmp_path):
    a, b = {5 << 10: [5]}, {5 << 10: [5], 7: [1]}
    write_index(str(tmp_path / "a"), a, K, LP)
    write_index(str(tmp_path / "b"), b, K, LP)
    merge_prefix_indices([str(tmp_path / "a"), str(tmp_path / "b")], str(tmp_path / "m"), merge_projects=True,
                         project_mapping={0: (0, ""), 1: (1, "p1")})
    assert read_index(str(tmp_path / "m")) == {5 << 10: [5, 2**23 + 5], 7: [2**23 + 1]}


def test_metadata_keys_values_and_text(tmp_path):
    dirs, models = make_sources(tmp_path, 4, 2)
    out = tmp_path / "m"
    merge_prefix_indices(dirs, str(out), True, {0: (1, "first"), 1: [2, "second", {"x": 1}]}, 20, 0xFFFFF)
    text = (out / "meta.json").read_text()
    meta = json.loads(text)
    assert text == json.dumps(meta, indent=2)
    assert list(meta) == ["magic", "version", "kmer_size", "l_prefix", "l_suffix", "n_kmers", "n_cells",
                          "n_prefixes", "merge_projects", "project_id_shift", "cell_id_mask", "project_mapping"]
    assert meta == {"magic": 1364482114, "version": 2, "kmer_size": K, "l_prefix": LP, "l_suffix": K - LP,
                    "n_kmers": len(expected_merge(models)), "n_cells": 37, "n_prefixes": 64,
                    "merge_projects": True, "project_id_shift": 20, "cell_id_mask": 0xFFFFF,
                    "project_mapping": {"0": [1, "first"], "1": [2, "second", {"x": 1}]}}

    merge_prefix_indices(dirs, str(out), False, {})  # an empty mapping writes no key; defaults recorded
    meta = json.loads((out / "meta.json").read_text())
    assert "project_mapping" not in meta
    assert (meta["merge_projects"], meta["project_id_shift"], meta["cell_id_mask"], meta["n_cells"]) == \
        (False, 23, 8388607, 30)


def test_prefix_empty_everywhere_has_no_bucket(tmp_path):
    dirs, _ = make_sources(tmp_path, 5, 2)
    out = tmp_path / "m"
    merge_prefix_indices(dirs, str(out))
    table = np.frombuffer((out / "pi.bin").read_bytes(), np.uint8)
    suf_off = table[: 8 * 64].view(np.uint64)
    dat_len = table[16 * 64:].view(np.uint32)
    empty = [p for p in range(64) if p not in (1, 2, 5, 9, 40, 63)]
    assert not suf_off[empty].any() and not dat_len[empty].any()
    assert suf_off[[1, 2, 5, 9, 40, 63]].all()


@pytest.mark.parametrize("kmer_size, l_prefix", [(10, 3), (8, 4), (9, 4)])
def test_mismatched_sources_are_rejected_before_output(tmp_path, kmer_size, l_prefix):
    write_index(str(tmp_path / "a"), {1: [1]}, K, LP)
    write_index(str(tmp_path / "b"), {1: [2]}, kmer_size, l_prefix)
    with pytest.raises(ValueError, match="different layouts"):
        merge_prefix_indices([str(tmp_path / "a"), str(tmp_path / "b")], str(tmp_path / "m"))
    assert not (tmp_path / "m").exists()


def test_argument_errors(tmp_path):
    write_index(str(tmp_path / "a"), {1: [1]}, K, LP)
    a = str(tmp_path / "a")
    out = str(tmp_path / "m")
    with pytest.raises(ValueError, match="^No indices$"):
        merge_prefix_indices([], out)
    with pytest.raises(TypeError, match=r"Argument 'index_dirs' has incorrect type \(expected list, got tuple\)"):
        merge_prefix_indices((a,), out)
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        merge_prefix_indices(None, out)
    with pytest.raises(TypeError, match=r"Argument 'output_dir' has incorrect type \(expected str, got bytes\)"):
        merge_prefix_indices([a], b"x")
    with pytest.raises(TypeError, match=r"Argument 'project_mapping' has incorrect type \(expected dict"):
        merge_prefix_indices([a], out, True, [(1,)])
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        merge_prefix_indices([a], out, project_id_shift=2**31)
    with pytest.raises(OverflowError, match="^can't convert negative value to uint32_t$"):
        merge_prefix_indices([a], out, cell_id_mask=-1)
    with pytest.raises(OverflowError, match="^value too large to convert to uint32_t$"):
        merge_prefix_indices([a], out, True, {0: (2**32,)})
    with pytest.raises(FileNotFoundError, match="^Not found: "):
        merge_prefix_indices([a, str(tmp_path / "missing")], out)
    with pytest.raises(TypeError, match="Argument 'max_stuff'|unexpected keyword|incompatible"):
        merge_prefix_indices([a], out, max_stuff=1)


@pytest.mark.parametrize("shift, project", [(23, 512), (30, 4), (-1, 2)])  # the shift counts modulo 32
def test_project_number_must_fit_above_the_shift(tmp_path, shift, project):
    write_index(str(tmp_path / "a"), {1: [1]}, K, LP)
    with pytest.raises(ValueError, match=f"Project number {project} of index 0 does not fit"):
        merge_prefix_indices([str(tmp_path / "a")], str(tmp_path / "m"), True, {0: (project,)}, shift)
    assert not (tmp_path / "m").exists()
    # The largest number that fits is accepted.
    merge_prefix_indices([str(tmp_path / "a")], str(tmp_path / "m"), True, {0: (project - 1,)}, shift)


def test_unwritable_output_files(tmp_path):
    write_index(str(tmp_path / "a"), {1: [1]}, K, LP)
    (tmp_path / "m" / "data.bin").mkdir(parents=True)
    with pytest.raises(OSError, match="^Cannot open output files$"):
        merge_prefix_indices([str(tmp_path / "a")], str(tmp_path / "m"))


def test_failure_midway_leaves_no_meta(tmp_path):
    write_index(str(tmp_path / "a"), {1: [1], 3 << 10: [0x7FFFFF]}, K, LP)
    out = tmp_path / "m"
    merge_prefix_indices([str(tmp_path / "a")], str(out))
    assert (out / "meta.json").exists()
    # Project 511 turns cell 0x7fffff into the reserved identifier 0xffffffff in the second bucket.
    with pytest.raises(ValueError, match="reserved"):
        merge_prefix_indices([str(tmp_path / "a")], str(out), True, {0: (511,)})
    assert not (out / "meta.json").exists()


def test_logging(tmp_path, caplog):
    dirs, _ = make_sources(tmp_path, 6, 2)
    with caplog.at_level(logging.INFO, logger="PrefixIndex.merge"):
        merge_prefix_indices(dirs, str(tmp_path / "m"), verbose=True)
    lines = [r.getMessage() for r in caplog.records if r.name == "PrefixIndex.merge"]
    assert len(lines) == 1 and lines[0].startswith("Merge: ") and " indices in " in lines[0]
    n = json.loads((tmp_path / "m" / "meta.json").read_text())["n_kmers"]
    assert lines[0].startswith(f"Merge: {n:,} kmers from 2 indices in ") and lines[0].endswith("s")


def test_progress_lines_every_500000_prefixes(tmp_path, caplog):
    big = {(600000 << 4) | 1: [3, 4], (1048575 << 4): [9]}
    write_index(str(tmp_path / "a"), big, 12, 10)
    with caplog.at_level(logging.INFO, logger="PrefixIndex.merge"):
        merge_prefix_indices([str(tmp_path / "a")], str(tmp_path / "m"), verbose=True)
    lines = [r.getMessage() for r in caplog.records if r.name == "PrefixIndex.merge"]
    assert len(lines) == 3
    assert lines[0].startswith("  500,000/1,048,576 (47.7%) 0 kmers ") and lines[0].endswith("s")
    assert lines[1].startswith("  1,000,000/1,048,576 (95.4%) 1 kmers ")
    assert read_index(str(tmp_path / "m")) == big


def test_source_with_truncated_data_is_skipped_with_warning(tmp_path, caplog):
    write_index(str(tmp_path / "a"), {1: [1, 2], 3 << 10: [7]}, K, LP)
    write_index(str(tmp_path / "b"), {1: [5]}, K, LP)
    data = tmp_path / "a" / "data.bin"
    data.write_bytes(data.read_bytes()[:5])  # the second bucket's block now lies beyond the file
    with caplog.at_level(logging.WARNING, logger="PrefixIndex.merge"):
        merge_prefix_indices([str(tmp_path / "a"), str(tmp_path / "b")], str(tmp_path / "m"))
    assert read_index(str(tmp_path / "m")) == {1: [1, 2, 5]}
    assert any("1 bucket(s) of" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


def test_output_cannot_be_a_source(tmp_path):
    write_index(str(tmp_path / "a"), {1: [1]}, K, LP)
    before = index_bytes(str(tmp_path / "a"))
    with pytest.raises(ValueError, match="is one of the merged indices"):
        merge_prefix_indices([str(tmp_path / "a")], str(tmp_path / "a" / "."))
    assert index_bytes(str(tmp_path / "a")) == before and (tmp_path / "a" / "meta.json").exists()
