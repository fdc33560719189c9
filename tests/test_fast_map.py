import pytest

from tesko.fast_map import FastMapOfMap


def test_two_level_access():
    m = FastMapOfMap()
    m.set("g1", 5, 1.5)
    assert m.add("g1", 7) == 1
    assert m.add("g1", 7, 2) == 3
    m.add("g2", 7)
    assert m["g1"] == {5: 1.5, 7: 3}
    assert m.get2("g1", 7) == 3 and m.get2("g1", 99, "d") == "d" and m.get2("nope", 1) is None
    assert len(m) == 2 and m.total_size() == 3
    assert list(m.pairs()) == [(("g1", 5), 1.5), (("g1", 7), 3), (("g2", 7), 1)]
    with pytest.raises(KeyError):
        m["nope"]


def test_discard_and_mapping_protocol():
    m = FastMapOfMap({"a": {1: 1}, "b": [(2, 2)]})
    assert m["b"] == {2: 2}
    m.discard("a", 1)
    m.discard("a", 1)  # absent: no error
    assert "a" not in m and list(m) == ["b"]
    del m["b"]
    assert len(m) == 0 and dict(m) == {}
