import pytest

from tesko.utils import check_cell_string, check_file_exists, safety_check_eval


def test_check_file_exists(tmp_path):
    f = tmp_path / "x.txt"
    f.write_text("x")
    assert check_file_exists(str(f)) is True
    assert check_file_exists(f, except_when=False) is True
    missing = tmp_path / "missing.fa"
    with pytest.raises(FileNotFoundError) as info:
        check_file_exists(str(missing), except_when=False)
    assert str(missing) in str(info.value)
    assert check_file_exists(str(missing), except_when=True) is False
    with pytest.raises(IsADirectoryError):
        check_file_exists(str(tmp_path))


@pytest.mark.parametrize(
    "text, parsed",
    [("r1[2:27]", ("r1", 2, 27)), ("r2[0:16]", ("r2", 0, 16)), (" r1[ 0 : 28 ] ", ("r1", 0, 28))],
)
def test_check_cell_string_parses(text, parsed):
    assert check_cell_string(text) == parsed


@pytest.mark.parametrize(
    "text", ["", "r1", "r1[2:]", "r1[2-27]", "r1[27:2]", "r1[5:5]", "r1[-1:4]", "[2:27]", "r1[2:27]x"]
)
def test_check_cell_string_rejects(text):
    with pytest.raises(ValueError, match="cell string"):
        check_cell_string(text)


def test_check_cell_string_type():
    with pytest.raises(TypeError):
        check_cell_string(None)


@pytest.mark.parametrize(
    "text, value",
    [("1", 1), ("[1, 'a', (2.5, None)]", [1, "a", (2.5, None)]), ("{'k': True}", {"k": True}), ("-3", -3)],
)
def test_safety_check_eval_literals(text, value):
    assert safety_check_eval(text) == value


@pytest.mark.parametrize(
    "text",
    [
        "__import__('os').system('true')",
        "open('/etc/passwd')",
        "x",
        "(1).__class__",
        "[" * 1000 + "]" * 1000,  # too deep for the parser
        "1" * 20_000,  # over the size limit
        "lambda: 0",
    ],
)
def test_safety_check_eval_refuses_code(text):
    with pytest.raises(ValueError):
        safety_check_eval(text)
