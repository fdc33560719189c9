import os
import sys

# Tests import the installed package (make test installs it into .venv).
sys.path[:] = [p for p in sys.path if os.path.abspath(p) != os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))]
