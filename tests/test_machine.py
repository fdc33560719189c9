import pytest

from tesko import machine
from tesko.errors import UsageError


@pytest.mark.parametrize("text, expected", [("4G", 4 << 30), ("500m", 500 << 20), ("1.5GiB", 3 << 29), ("2048", 2048)])
def test_sizes(text, expected):
    assert machine.memory_budget(text) == (expected, "as given")


@pytest.mark.parametrize("text", ["", "4X", "-1G", "auto4"])
def test_bad_sizes_name_the_option(text):
    with pytest.raises(UsageError, match="--memory takes a size"):
        machine.memory_budget(text, option="--memory")


@pytest.mark.parametrize("available, shares, remote, expected", [
    (16 << 30, 1, False, 8 << 30),          # half of what is available
    (16 << 30, 4, False, 2 << 30),          # shared by the tasks running here at once
    (16 << 30, 1, True, machine.FALLBACK_MEMORY),  # other machines' memory is not known here
    (None, 1, False, machine.FALLBACK_MEMORY),
])
def test_auto_follows_the_machine(monkeypatch, available, shares, remote, expected):
    monkeypatch.setattr(machine, "available_memory", lambda: available)
    budget, how = machine.memory_budget("auto", shares=shares, remote=remote)
    assert budget == expected and how.startswith("auto")


def test_this_machine():
    assert machine.cores() >= 1
    assert (machine.available_memory() or 1) > 0
