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


# How the core starts the message of every IndexCorruptError it raises.
CORRUPT_INDEX_PREFIX = "Corrupt index: "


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


class _Named:
    """A parameter inside a :class:`ParameterError` message, spelled for the API or the command line."""

    def __init__(self, name: str, value: object, flags: bool) -> None:
        self.name, self.value, self.flags = name, value, flags

    def __format__(self, spec: str) -> str:
        value = f"{self.value:g}" if isinstance(self.value, float) else (
            repr(self.value) if isinstance(self.value, str) and not self.flags else str(self.value))
        if self.flags:
            flag = "--" + self.name.replace("_", "-")
            return flag if spec == "name" else f"{flag} {value}"
        return self.name if spec == "name" else f"{self.name}={value}"


class ParameterError(UsageError):
    """A parameter value the library refuses. The message names the parameter as the API spells it
    (``window=0 is shorter ...``); the command line shows it as its flag (``--window 0 is shorter ...``).

    ``template`` holds ``{name}`` (the name and its value) or ``{name:name}`` (the name alone) for
    every parameter in ``values``.
    """

    def __init__(self, template: str, path: str | os.PathLike[str] | None = None, **values: object) -> None:
        self.template, self.values = template, values
        super().__init__(self._render(False), path)

    def _render(self, flags: bool) -> str:
        return self.template.format(**{k: _Named(k, v, flags) for k, v in self.values.items()})

    def command_line_message(self) -> str:
        """The message with every parameter spelled as its command-line flag."""
        message = self._render(True)
        return f"{self.path}: {message}" if self.path else message

    def __reduce__(self):
        return (_rebuild_parameter_error, (type(self), self.template, self.path, self.values))


def _rebuild_parameter_error(cls, template, path, values):
    return cls(template, path, **values)
