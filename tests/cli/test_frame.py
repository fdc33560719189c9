import subprocess
import sys

import pytest

from tesko import __version__
from tesko.cli import main


@pytest.mark.parametrize(
    "argv, code",
    [(["--version"], 0), (["--help"], 0), (["no-such-verb"], 2), (["--no-such-option"], 2)],
)
def test_exit_codes(argv, code, capsys):
    assert main(argv) == code


def test_version_and_module_entry():
    out = subprocess.run([sys.executable, "-m", "tesko", "--version"], capture_output=True, text=True)
    assert out.returncode == 0 and __version__ in out.stdout
