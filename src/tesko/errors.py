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


class FileError(OSError):
    """An OSError of the core whose text is its own message ("Cannot open output"); ``errno`` and
    ``filename`` name the cause, so that a caller can say which file it was."""

    def __init__(self, message: str, errno: int = 0, filename: str | None = None) -> None:
        super().__init__(message)
        self.errno = errno
        self.filename = filename

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):
        return (type(self), (self.__str__(), self.errno, self.filename))


class IndexCorruptError(TeskoError, ValueError):
    """An index file whose contents contradict the format or its checksum.

    ``filename`` names the file and ``bucket`` the bucket at fault (-1 when the problem is not a
    bucket's). Raised by the native core too, with its message unchanged (a ValueError, as before).
    ``path``, when given, starts the message as for every TeskoError.
    """

    def __init__(self, message: str, path: str | os.PathLike[str] | None = None, *,
                 filename: str | os.PathLike[str] | None = None, bucket: int = -1) -> None:
        super().__init__(message, path)
        self.filename = os.fspath(filename) if filename is not None else self.path
        self.bucket = bucket

    def __reduce__(self):
        return (_corrupt, (type(self), Exception.__str__(self), self.path, self.filename, self.bucket))


def _corrupt(cls: type[IndexCorruptError], message: str, path: str | None, filename: str | None,
             bucket: int) -> IndexCorruptError:
    return cls(message, path, filename=filename, bucket=bucket)
