"""Errors that end a command with one clear line instead of a traceback."""

from __future__ import annotations

import os


class TeskoError(Exception):
    """A problem with the user's input or environment, reported as one line naming its cause.

    ``path`` is the file or directory at fault, when there is one; the message then starts with it.
    """

    exit_code = 1

    def __init__(self, message: str, path: str | os.PathLike[str] | None = None) -> None:
        self.path = None if path is None else os.fspath(path)
        super().__init__(message)

    def __str__(self) -> str:
        message = super().__str__()
        return f"{self.path}: {message}" if self.path else message

    def __reduce__(self):
        # Errors of tasks on other processes travel pickled: keep the path, not only the message.
        return (type(self), (Exception.__str__(self), self.path))


class UsageError(TeskoError):
    """Options that cannot go together or a value out of range: exit code 2, as for bad syntax."""

    exit_code = 2


class IndexCorruptError(TeskoError):
    """An index file whose contents contradict the format or its checksum; ``path`` names the file."""
