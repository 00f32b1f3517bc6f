"""Korvel display modules from Python.

Reads and writes a module's registers, sends the display text, restarts it, backs up and
restores settings files, and reads many modules at once, with the same frames, time limits and
input rules as korvelctl. A thin layer over the C library libkorvel through ctypes::

    import korvel
    m = korvel.Module("127.0.0.1", 5020)
    print(m.read(23, 1))                      # [101]: version 1.01
    m.write(37, 40)                           # brightness
    m.text("Zażółć gęślą")
    korvel.read_many(["127.0.1.1", "127.0.1.2"], 37, 1, port=5020)

Every failure raises a subclass of :class:`Error`; input that is refused, an argument of the
wrong type included (a bool or a float for an int, a str holding NUL), raises
:class:`InvalidInput` (also a :class:`ValueError`) before anything is sent.

A command runs inside the library, so Ctrl+C (KeyboardInterrupt) takes effect when the call
returns: a module that does not answer holds it for up to ``connect_timeout`` plus
``answer_timeout`` for each exchange the call makes.

The library is the one named by the environment variable ``KORVEL_LIBRARY`` when it is set,
otherwise the system's ``libkorvel.so.1``.
"""

from __future__ import annotations

import ctypes
import os
from typing import Callable, Dict, List, Optional, Sequence, Union

__all__ = [
    "Module",
    "read_many",
    "Error",
    "InvalidInput",
    "NoConnection",
    "NothingReceived",
    "BadAnswer",
    "VerifyMismatch",
    "OutputFailed",
    "version",
]


def _load() -> ctypes.CDLL:
    return ctypes.CDLL(os.environ.get("KORVEL_LIBRARY") or "libkorvel.so.1")


_lib = _load()

_OBSERVER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int,
                             ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t)
_u16p = ctypes.POINTER(ctypes.c_uint16)

for _name, _restype, _argtypes in [
    ("korvel_new", ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_int]),
    ("korvel_free", None, [ctypes.c_void_p]),
    ("korvel_set_timeouts", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]),
    ("korvel_read", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, _u16p]),
    ("korvel_write", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, _u16p]),
    ("korvel_write_text", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    ("korvel_restart", ctypes.c_int, [ctypes.c_void_p]),
    ("korvel_backup", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    ("korvel_restore", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint]),
    ("korvel_read_many", ctypes.c_int,
     [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
      ctypes.c_int, _u16p, ctypes.POINTER(ctypes.c_int), ctypes.c_int]),
    ("korvel_last_exception", ctypes.c_int, [ctypes.c_void_p]),
    ("korvel_set_observer", ctypes.c_int, [ctypes.c_void_p, _OBSERVER, ctypes.c_void_p]),
    ("korvel_strerror", ctypes.c_char_p, [ctypes.c_int]),
    ("korvel_version", ctypes.c_char_p, []),
]:
    _function = getattr(_lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes

_EINPUT, _ENOCONN, _ENOANSWER, _EANSWER, _EVERIFY, _EOUTPUT = -2, -3, -4, -5, -6, -7
_INCLUDE_NETWORK = 1


class Error(Exception):
    """A command failed; ``code`` is the library's result, korvelctl's exit code negated."""

    def __init__(self, code: int, message: Optional[str] = None) -> None:
        self.code = code
        super().__init__(message or _lib.korvel_strerror(code).decode())


class InvalidInput(Error, ValueError):
    """Refused input (a range past the table, a text too long, a bad settings file, ...):
    nothing was sent."""


class NoConnection(Error):
    """No connection: refused, unreachable, an unknown host or no answer to the connect."""


class NothingReceived(Error):
    """Connected, but nothing arrived in time, or the connection broke before the answer."""


class BadAnswer(Error):
    """An error answer, an answer with the wrong function code, or an incomplete one.

    ``exception_code`` is the module's exception code for an error answer, otherwise None.
    """

    def __init__(self, code: int, exception_code: Optional[int] = None) -> None:
        super().__init__(code)
        self.exception_code = exception_code


class VerifyMismatch(Error):
    """A restore read back something other than it wrote."""


class OutputFailed(Error):
    """A backup file could not be written; a file that was there stays as it was."""


_ERRORS = {
    _EINPUT: InvalidInput,
    _ENOCONN: NoConnection,
    _ENOANSWER: NothingReceived,
    _EANSWER: BadAnswer,
    _EVERIFY: VerifyMismatch,
    _EOUTPUT: OutputFailed,
}


def _error(code: int, exception_code: int = 0) -> Error:
    if code == _EANSWER:
        return BadAnswer(code, exception_code or None)
    return _ERRORS.get(code, Error)(code)


# ctypes passes an int that does not fit a C int as its low 32 bits, and text or a path up to
# its first NUL: a register past the table would reach a register nobody named, and "a\0b" would
# act on "a". Each argument is checked here, before ctypes sees it.
_INT_MIN, _INT_MAX = -2**31, 2**31 - 1


def _int(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise InvalidInput(_EINPUT, f"{what} is an int, not {type(value).__name__}")
    if not _INT_MIN <= value <= _INT_MAX:
        raise InvalidInput(_EINPUT, f"{what} {value} is out of range")
    return value


def _chars(text: object, what: str) -> bytes:
    if not isinstance(text, str):
        raise InvalidInput(_EINPUT, f"{what} is a str, not {type(text).__name__}")
    if "\0" in text:
        raise InvalidInput(_EINPUT, f"{what} holds a NUL character")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise InvalidInput(_EINPUT, f"{what} is not valid Unicode: {error}") from None


def _path(path: object) -> bytes:
    try:
        encoded = os.fsencode(path)  # type: ignore[arg-type]
    except TypeError:
        raise InvalidInput(_EINPUT, f"a path is a str, bytes or os.PathLike, not "
                                    f"{type(path).__name__}") from None
    if b"\0" in encoded:
        raise InvalidInput(_EINPUT, "the path holds a NUL character")
    return encoded


def _milliseconds(seconds: float, what: str) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or \
            seconds != seconds or seconds in (float("inf"), float("-inf")):
        raise InvalidInput(_EINPUT, f"{what} is a number of seconds, not {seconds!r}")
    ms = round(seconds * 1000)
    if not 1 <= ms <= 3600000:
        raise InvalidInput(_EINPUT, f"{what} {seconds!r} s is outside 0.001..3600 s")
    return ms


def version() -> str:
    """The C library's version."""
    return _lib.korvel_version().decode()


class Module:
    """One module at ``host`` (an IPv4 address or a name) and ``port``.

    Each command opens its own connection, so a Module holds no socket between calls. Use a
    Module from one thread at a time; Modules work in parallel from different threads.

    ``observer``, when given, is called with ``(sent, frame)`` for every frame sent
    (``sent`` True) and every answer received (``sent`` False), as bytes, on the calling thread.
    It may use the Module; a :meth:`close` from inside it frees the handle when the command
    returns. What it raises is printed and ignored.
    """

    def __init__(self, host: str, port: int = 502, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0,
                 observer: Optional[Callable[[bool, bytes], None]] = None) -> None:
        self._handle: Optional[int] = None
        handle = _lib.korvel_new(_chars(host, "host"), _int(port, "port"))
        if not handle:
            raise InvalidInput(_EINPUT, f"not a host and port korvelctl takes: {host!r}, {port!r}")
        self._handle = handle
        self.host = host
        self.port = port
        self._check(_lib.korvel_set_timeouts(
            handle, _milliseconds(connect_timeout, "connect_timeout"),
            _milliseconds(answer_timeout, "answer_timeout")))
        self._observer = None
        if observer is not None:
            def seen(_user, sent, frame, size):
                observer(bool(sent), ctypes.string_at(frame, size))
            # Kept so that ctypes does not free the callback while the library holds it.
            self._observer = _OBSERVER(seen)
            _lib.korvel_set_observer(handle, self._observer, None)

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Frees the module's handle; the Module takes no more commands."""
        if self._handle:
            _lib.korvel_free(self._handle)
            self._handle = None

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"korvel.Module({self.host!r}, {self.port})"

    def _check(self, result: int) -> int:
        if result < 0:
            raise _error(result, _lib.korvel_last_exception(self._handle))
        return result

    def _live(self) -> int:
        if not self._handle:
            raise InvalidInput(_EINPUT, "the Module is closed")
        return self._handle

    def read(self, start: int, count: int = 1) -> List[int]:
        """Registers ``start`` to ``start + count - 1`` (function 3)."""
        start, count = _int(start, "start"), _int(count, "count")
        # The library refuses a count past the table before it touches the buffer.
        buffer = (ctypes.c_uint16 * min(max(count, 1), 256))()
        self._check(_lib.korvel_read(self._live(), start, count, buffer))
        return list(buffer[:count])

    def write(self, start: int, values: Union[int, Sequence[int]]) -> None:
        """One value (function 6) or consecutive values from ``start`` on (function 16)."""
        start = _int(start, "start")
        if isinstance(values, int):
            values = [values]
        try:
            values = list(values)
        except TypeError:
            raise InvalidInput(_EINPUT, "values is an int or a sequence of ints") from None
        if not all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 65535
                   for v in values):
            raise InvalidInput(_EINPUT, "every value is an int 0..65535")
        buffer = (ctypes.c_uint16 * max(len(values), 1))(*values)
        self._check(_lib.korvel_write(self._live(), start, len(values), buffer))

    def text(self, text: str) -> None:
        """The display text, at most 100 UTF-16 code units."""
        self._check(_lib.korvel_write_text(self._live(), _chars(text, "the text")))

    def restart(self) -> None:
        """Restarts the module: the restart code 165 into register 38."""
        self._check(_lib.korvel_restart(self._live()))

    def backup(self, path: Union[str, os.PathLike]) -> None:
        """Reads registers 0..254 and saves them as a settings file, as korvelctl backup."""
        self._check(_lib.korvel_backup(self._live(), _path(path)))

    def restore(self, path: Union[str, os.PathLike], include_network: bool = False) -> None:
        """Writes a settings file's settings, then reads back and verifies, as korvelctl
        restore; the network block 24..36 only with ``include_network``."""
        flags = _INCLUDE_NETWORK if include_network else 0
        self._check(_lib.korvel_restore(self._live(), _path(path), flags))


def read_many(hosts: Sequence[str], start: int, count: int = 1, port: int = 502,
              jobs: int = 512) -> Dict[str, Union[List[int], Error]]:
    """Reads the same registers from many modules at once, at most ``jobs`` in flight.

    Returns ``{host: values}`` with an :class:`Error` in place of the values of a module that
    failed (a host named twice is read twice and appears once); raises :class:`InvalidInput`,
    nothing sent, when an argument or any host is refused.
    """
    # A str is a sequence too: "localhost" would be nine one-letter host names.
    if isinstance(hosts, (str, bytes)):
        raise InvalidInput(_EINPUT, "hosts is a list of str, not one str")
    try:
        hosts = list(hosts)
    except TypeError:
        raise InvalidInput(_EINPUT, "hosts is a list of str") from None
    encoded = [_chars(host, "every host") for host in hosts]
    start, count = _int(start, "start"), _int(count, "count")
    port, jobs = _int(port, "port"), _int(jobs, "jobs")
    n = len(hosts)
    names = (ctypes.c_char_p * max(n, 1))(*encoded)
    dest = (ctypes.c_uint16 * max(n * min(max(count, 0), 256), 1))()
    results = (ctypes.c_int * max(n, 1))()
    code = _lib.korvel_read_many(names, n, port, start, count, dest, results, jobs)
    if code == _EINPUT:
        raise InvalidInput(code)
    out: Dict[str, Union[List[int], Error]] = {}
    for i, host in enumerate(hosts):
        if results[i] < 0:
            out[host] = _error(results[i])
        else:
            out[host] = list(dest[i * count:(i + 1) * count])
    return out
