"""Korvel display modules from Python.

Reads and writes a module's registers, by number or by name, sends the display text, restarts
it, backs up and restores settings files, and does the same to many modules at once, with the
same frames, time limits and input rules as korvelctl. A thin layer over the C library libkorvel
through ctypes::

    import korvel
    m = korvel.Module("127.0.0.1", 5020)
    print(m.read(23, 1))                      # [101]: version 1.01
    print(m.get("version"))                   # "1.01"
    m.set(brightness=40)
    m.text("Zażółć gęślą")
    korvel.read_many(["127.0.1.1", "127.0.1.2"], 37, 1, port=5020)
    korvel.write_many(["127.0.1.1", "127.0.1.2"], 37, [40], port=5020)

Every failure raises a subclass of :class:`Error`, which names the module's host and port, the
failure's ``kind`` ("connect-refused", "silent", "error-answer", ...) and, for an error answer,
the module's ``exception_code``. Refused input, an argument of the wrong type included, raises
:class:`InvalidInput` (also a :class:`ValueError`; :class:`InvalidType`, a :class:`TypeError`
too, for a type no call takes) before anything is sent. :class:`NoConnection` is also a
:class:`ConnectionError` and :class:`NothingReceived` also a :class:`TimeoutError`.

Every call that reaches a module takes ``timeout=`` for itself alone, as requests takes it: the
answer limit in seconds, or a ``(connect, answer)`` pair. The logger ``korvel`` gets every frame
sent and answer received at DEBUG, in hex after the module's ``host:port``; nothing at INFO or
above.

Ctrl+C ends a call in the main thread within a fraction of a second: SIGINT cancels the call in
the library (nothing more is sent) and KeyboardInterrupt is raised as usual.
:meth:`Module.cancel` and :meth:`Fleet.cancel` do the same from any thread, and the call raises
:class:`Cancelled`. ``korvel.aio`` has the same calls for asyncio.

The library is the one named by the environment variable ``KORVEL_LIBRARY`` when it is set,
otherwise one beside this module, otherwise the system's (``libkorvel.so.1``, ``korvel.dll``).
"""

from __future__ import annotations

import collections.abc
import ctypes
import dataclasses
import errno
import functools
import ipaddress
import logging
import os
import signal
import socket
import sys
import threading
import weakref
from typing import (Any, Callable, Dict, Generic, List, NoReturn, Optional, SupportsIndex,
                    Tuple, TypeVar, Union, cast)

__version__ = "1.1.0"

__all__ = [
    "Module",
    "Fleet",
    "FleetResult",
    "HostResult",
    "Hosts",
    "Values",
    "Timeout",
    "read_many",
    "write_many",
    "write_text_many",
    "restart_many",
    "registers",
    "Error",
    "InvalidInput",
    "InvalidType",
    "NoConnection",
    "ConnectTimeout",
    "NothingReceived",
    "BadAnswer",
    "VerifyMismatch",
    "OutputFailed",
    "InternalFailure",
    "Busy",
    "Cancelled",
    "version",
    "__version__",
]


def _library_name() -> str:
    if sys.platform == "win32":
        return "korvel.dll"
    if sys.platform == "darwin":
        return "libkorvel.1.dylib"
    return "libkorvel.so.1"


def _load() -> ctypes.CDLL:
    # KORVEL_LIBRARY first, for a build tree or a library kept elsewhere; then a library beside
    # this module, as a wheel or a Windows folder carries it; then the system's search.
    name = _library_name()
    chosen = os.environ.get("KORVEL_LIBRARY")
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    if chosen:
        candidates = [chosen]
    elif os.path.exists(beside):
        candidates = [beside, name]
    else:
        candidates = [name]
    tried = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate}: {error}")
    raise ImportError(
        f"korvel cannot load the C library {name} ({'; '.join(tried)}): install libkorvel, or "
        f"set KORVEL_LIBRARY to the path of {name}", name="korvel")


_lib = _load()

# Frames sent and answers received go to it at DEBUG, as the observer sees them; nothing else.
_log = logging.getLogger("korvel")

_OBSERVER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int,
                             ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t)
_NO_OBSERVER = _OBSERVER(0)  # NULL: none
_u16p = ctypes.POINTER(ctypes.c_uint16)
_intp = ctypes.POINTER(ctypes.c_int)
_charpp = ctypes.POINTER(ctypes.c_char_p)
_vp, _cint, _sz, _str = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p

for _name, _restype, _argtypes in [
    ("korvel_new", _vp, [_str, _cint]),
    ("korvel_free", None, [_vp]),
    ("korvel_set_limits", _cint, [_vp, _cint, _cint, _cint]),
    ("korvel_cancel", _cint, [_vp]),
    ("korvel_read", _cint, [_vp, _cint, _cint, _u16p]),
    ("korvel_write", _cint, [_vp, _cint, _cint, _u16p]),
    ("korvel_write_text", _cint, [_vp, _str]),
    ("korvel_restart", _cint, [_vp]),
    ("korvel_backup", _cint, [_vp, _str]),
    ("korvel_restore", _cint, [_vp, _str, ctypes.c_uint]),
    ("korvel_last_exception", _cint, [_vp]),
    ("korvel_last_error", _cint, [_vp]),
    ("korvel_last_error_message", _str, [_vp]),
    ("korvel_set_observer", _cint, [_vp, _OBSERVER, _vp]),
    ("korvel_fleet_new", _vp, [_cint]),
    ("korvel_fleet_free", None, [_vp]),
    ("korvel_fleet_set_limits", _cint, [_vp, _cint, _cint, _cint]),
    ("korvel_fleet_set_jobs", _cint, [_vp, _cint]),
    ("korvel_fleet_cancel", _cint, [_vp]),
    ("korvel_fleet_read", _cint, [_vp, _charpp, _sz, _cint, _cint, _u16p, _intp]),
    ("korvel_fleet_write", _cint, [_vp, _charpp, _sz, _cint, _cint, _u16p, _intp]),
    ("korvel_fleet_write_text", _cint, [_vp, _charpp, _sz, _str, _intp]),
    ("korvel_fleet_restart", _cint, [_vp, _charpp, _sz, _intp]),
    ("korvel_fleet_error", _cint, [_vp, _sz]),
    ("korvel_fleet_exception", _cint, [_vp, _sz]),
    ("korvel_fleet_error_message", _str, [_vp, _sz]),
    ("korvel_strerror", _str, [_cint]),
    ("korvel_error_name", _str, [_cint]),
    ("korvel_register_count", _cint, []),
    ("korvel_register_entry", _cint, [_cint, _charpp, _intp, _intp, _charpp, _intp]),
    ("korvel_version", _str, []),
]:
    try:
        _function = getattr(_lib, _name)
    except AttributeError:
        raise ImportError(
            f"korvel: {_lib._name} is not libkorvel 1.1 or later: it has no {_name}; set "
            f"KORVEL_LIBRARY to the path of {_library_name()}", name="korvel") from None
    _function.restype = _restype
    _function.argtypes = _argtypes

# The C header's result codes, under the same names.
OK, EINPUT, ENOCONN, ENOANSWER, EANSWER, EVERIFY, EOUTPUT = 0, -2, -3, -4, -5, -6, -7
EINTERNAL, EBUSY, ECANCELED = -8, -16, -130
ECONNREFUSED, ECONNTIMEOUT, EUNREACHABLE, ENOHOST, ENOSOCKETS = -301, -302, -303, -304, -305
ESILENT, ECLOSED, ERESET = -401, -402, -403
EEXCEPTION, EFUNCTION, EINCOMPLETE, ECOLLECT, EECHO = -501, -502, -503, -504, -505

_EINPUT = EINPUT
_INCLUDE_NETWORK = 1
_DEFAULT_JOBS = 512


def _family(code: int) -> int:
    return int(code / 100) if -600 < code <= -300 else code


# The system's error number for a detail, for the exceptions that are OSErrors too.
_ERRNOS = {
    ECONNREFUSED: errno.ECONNREFUSED,
    ECONNTIMEOUT: errno.ETIMEDOUT,
    EUNREACHABLE: errno.EHOSTUNREACH,
    ENOSOCKETS: errno.EMFILE,
    ESILENT: errno.ETIMEDOUT,
    ERESET: errno.ECONNRESET,
}


class Error(Exception):
    """A call failed.

    ``code`` is the library's result (korvelctl's exit code negated), ``detail`` the same or a
    finer code (``ECONNREFUSED``, ``ESILENT``, ...), ``kind`` its name ("connect-refused"),
    ``host`` and ``port`` the module's, ``exception_code`` the module's exception code for an
    error answer (otherwise None) and ``system_message`` the system's text, where there is one.

    A program's own tests make them as they make any exception, ``korvel.NoConnection("down")``
    or with the code first, ``korvel.Error(korvel.ENOCONN, "down")``; the code is the class's
    own when not given.
    """

    _code = -1  # no result of the library's: "unknown error"

    def __init__(self, code: Union[int, str, None] = None, message: Optional[str] = None, *,
                 detail: Optional[int] = None, host: Optional[str] = None,
                 port: Optional[int] = None, exception_code: Optional[int] = None,
                 system_message: str = "") -> None:
        if isinstance(code, str) and message is None:
            code, message = None, code
        if not isinstance(code, int) or isinstance(code, bool):
            code = self._code
        self.code: int = code
        self.detail: int = code if detail is None else detail
        name: Optional[bytes] = _lib.korvel_error_name(self.detail)
        self.kind = (name or b"").decode()
        self.host = host
        self.port = port
        self.exception_code = exception_code
        self.system_message = system_message
        strerror: bytes = _lib.korvel_strerror(self.detail)
        text = message or strerror.decode()
        if system_message and system_message not in text:
            text = f"{text} ({system_message})"
        if host is not None:
            text = f"{host}:{port}: {text}"
        super().__init__(text)
        if isinstance(self, OSError):
            # As the system's own OSError carries them, so that code testing errno works.
            setattr(self, "errno", _ERRNOS.get(self.detail))
            setattr(self, "strerror", text)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_rebuild, (type(self), self.code, str(self), self.detail, self.host, self.port,
                           self.exception_code, self.system_message))


def _rebuild(cls: "type[Error]", code: int, text: str, detail: int, host: Optional[str],
             port: Optional[int], exception_code: Optional[int], system_message: str) -> "Error":
    error = cls(code, text, detail=detail, exception_code=exception_code,
                system_message=system_message)
    error.host, error.port = host, port
    return error


class InvalidInput(Error, ValueError):
    """Refused input (a range past the table, a text too long, a bad settings file, ...):
    nothing was sent."""

    _code = EINPUT


class InvalidType(InvalidInput, TypeError):
    """An argument of a type the call does not take (bytes for register values, say): nothing
    was sent."""


class NoConnection(Error, ConnectionError):
    """No connection: refused, unreachable, an unknown host, no answer to the connect, or the
    system refused another socket (``kind`` tells which)."""

    _code = ENOCONN


class NothingReceived(Error, TimeoutError):
    """Connected, but nothing arrived in time, or the connection was closed or reset before the
    answer (``kind``: "silent", "closed", "reset")."""

    _code = ENOANSWER


class ConnectTimeout(NoConnection, TimeoutError):
    """No answer to the connect within the connect limit (``kind`` "connect-timeout"): a
    :class:`NoConnection` and a :class:`TimeoutError` both."""


class BadAnswer(Error):
    """An error answer, an answer with the wrong function code, an incomplete one, or a write
    answer that does not echo what was written. ``exception_code`` is the module's exception
    code for an error answer, otherwise None."""

    _code = EANSWER


class VerifyMismatch(Error):
    """A restore read back something other than it wrote."""

    _code = EVERIFY


class OutputFailed(Error):
    """A backup file could not be written; a file that was there stays as it was."""

    _code = EOUTPUT


class InternalFailure(Error):
    """The library failed inside (out of memory, say)."""

    _code = EINTERNAL


class Busy(Error):
    """The Module or Fleet is in a call on another thread: nothing was sent."""

    _code = EBUSY


class Cancelled(Error):
    """The call was cancelled (Module.cancel, Fleet.cancel, an asyncio task's cancel): nothing
    more was sent."""

    _code = ECANCELED


_ERRORS = {
    EINPUT: InvalidInput,
    ENOCONN: NoConnection,
    ENOANSWER: NothingReceived,
    EANSWER: BadAnswer,
    EVERIFY: VerifyMismatch,
    EOUTPUT: OutputFailed,
    EINTERNAL: InternalFailure,
    EBUSY: Busy,
    ECANCELED: Cancelled,
}


def _error(code: int, detail: int = 0, exception_code: int = 0, message: bytes = b"",
           host: Optional[str] = None, port: Optional[int] = None) -> Error:
    detail = detail if detail and _family(detail) == code else code
    text = (message or b"").decode(errors="replace")
    if code == EINPUT:
        # The library's reason for refused input (which argument, and why), not a system's text.
        return InvalidInput(code, text or None, detail=detail, host=host, port=port)
    kind = ConnectTimeout if detail == ECONNTIMEOUT else _ERRORS.get(code, Error)
    return kind(code, detail=detail, host=host, port=port,
                exception_code=exception_code or None, system_message=text)


# ctypes passes an int that does not fit a C int as its low 32 bits, and text or a path up to
# its first NUL: a register past the table would reach a register nobody named, and "a\0b" would
# act on "a". Each argument is checked here, before ctypes sees it.
_INT_MIN, _INT_MAX = -2**31, 2**31 - 1
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What the calls take for many hosts and many values: a str or bytes, a sequence too, is refused.
Hosts = Union[List[str], Tuple[str, ...]]
Values = Union[int, List[int], Tuple[int, ...], range]
# A call's own limit, as requests takes it: the answer limit alone, or (connect, answer), where
# None keeps the limit the Module or Fleet has.
Timeout = Union[float, Tuple[Optional[float], Optional[float]], None]


def _int(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise InvalidType(EINPUT, f"{what} is an int, not {type(value).__name__}")
    if not _INT_MIN <= value <= _INT_MAX:
        raise InvalidInput(EINPUT, f"{what} {value} is out of range")
    return value


def _chars(text: object, what: str) -> bytes:
    if not isinstance(text, str):
        raise InvalidType(EINPUT, f"{what} is a str, not {type(text).__name__}")
    if "\0" in text:
        raise InvalidInput(EINPUT, f"{what} holds a NUL character")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise InvalidInput(EINPUT, f"{what} is not valid Unicode: {error}") from None


def _path(path: object) -> bytes:
    try:
        encoded = os.fsencode(path)  # type: ignore[arg-type]
    except TypeError:
        raise InvalidInput(EINPUT, f"a path is a str, bytes or os.PathLike, not "
                                   f"{type(path).__name__}") from None
    if b"\0" in encoded:
        raise InvalidInput(EINPUT, "the path holds a NUL character")
    return encoded


def _milliseconds(seconds: float, what: str) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise InvalidType(EINPUT, f"{what} is a number of seconds, not {seconds!r}")
    if seconds != seconds or seconds in (float("inf"), float("-inf")):
        raise InvalidInput(EINPUT, f"{what} is a number of seconds, not {seconds!r}")
    ms = round(seconds * 1000)
    if not 1 <= ms <= 3600000:
        raise InvalidInput(EINPUT, f"{what} {seconds!r} s is outside 0.001..3600 s")
    return ms


def _call_limits(timeout: object, base: Tuple[float, float, float]) -> Tuple[int, int, int]:
    """The limits of one call with TIMEOUT, checked as set_timeouts checks them, before anything
    is sent; BASE's for what it leaves out."""
    if isinstance(timeout, tuple):
        if len(timeout) != 2:
            raise InvalidInput(EINPUT, f"timeout is a number of seconds or a (connect, answer) "
                                       f"pair, not {len(timeout)} values")
        connect, answer = timeout
        names = ("timeout's connect", "timeout's answer")
    elif timeout is None or isinstance(timeout, (int, float)) and not isinstance(timeout, bool):
        connect, answer = None, timeout
        names = ("timeout", "timeout")
    else:
        raise InvalidType(EINPUT, f"timeout is a number of seconds or a (connect, answer) pair, "
                                  f"not {type(timeout).__name__}")
    collect = _milliseconds(base[2], "collect_timeout")
    return (_milliseconds(base[0], "connect_timeout") if connect is None else
            _milliseconds(connect, names[0]),
            _milliseconds(base[1], "answer_timeout") if answer is None else
            _milliseconds(answer, names[1]),
            collect)


def _values(values: object) -> List[int]:
    # bytes would be taken as a list of 8-bit values: b"\x05" as [5], not one register; a
    # mapping or a set has no order to write in (list() of {37: 5} is [37]).
    if isinstance(values, (bytes, bytearray, memoryview, str, collections.abc.Mapping,
                           collections.abc.Set)):
        raise InvalidType(EINPUT, f"values is an int or a sequence of ints, not "
                                  f"{type(values).__name__}")
    if isinstance(values, int) and not isinstance(values, bool):
        return _values([values])
    if not isinstance(values, collections.abc.Iterable):
        raise InvalidType(EINPUT, f"values is an int or a sequence of ints, not "
                                  f"{type(values).__name__}")
    listed: List[object] = list(values)
    for value in listed:
        if isinstance(value, bool) or not isinstance(value, int):
            raise InvalidType(EINPUT, f"every value is an int, not {type(value).__name__}")
    numbers = [value for value in listed if isinstance(value, int)]
    if not all(0 <= value <= 65535 for value in numbers):
        raise InvalidInput(EINPUT, "every value is an int 0..65535")
    return numbers


@functools.lru_cache(maxsize=32, typed=True)  # most Modules take the same limits
def _limits(connect_timeout: float, answer_timeout: float,
            collect_timeout: float) -> Tuple[int, int, int]:
    return (_milliseconds(connect_timeout, "connect_timeout"),
            _milliseconds(answer_timeout, "answer_timeout"),
            _milliseconds(collect_timeout, "collect_timeout"))


class _SigintWatch:
    """Cancels the calls under way in the main thread when SIGINT comes.

    Python runs its signal handlers in the main thread between bytecodes, so a C call there
    would hold KeyboardInterrupt until it returned. While such a call runs, Python's signal
    wakeup descriptor is this watch's socket: Python's C-level handler writes the signal's
    number into it at once, and this watch's thread cancels the call, which then returns within
    milliseconds for the handler to raise KeyboardInterrupt. A wakeup descriptor set before
    (an asyncio loop's) gets the same bytes and is set again after the call; where there was
    none, the watch's stays, which saves a system call on every later call.
    """

    def __init__(self) -> None:
        # Calls of the main thread under way: list operations hold the GIL, no lock needed.
        self.cancels: List[Callable[[], Any]] = []
        self.forward = -1
        self.tripped = False
        self.reader, self.writer = socket.socketpair()
        self.writer.setblocking(False)
        self.fd = self.writer.fileno()
        threading.Thread(target=self._watch, name="korvel-sigint", daemon=True).start()

    def _watch(self) -> None:
        while True:
            try:
                data = self.reader.recv(64)
            except OSError:
                return
            if not data:
                return
            # Only where SIGINT raises KeyboardInterrupt: a program that handles it otherwise
            # keeps its call.
            if signal.SIGINT in data and self.cancels and \
                    signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                self.tripped = True
                for cancel in list(self.cancels):
                    cancel()
            if self.forward >= 0:
                try:
                    os.write(self.forward, data)
                except OSError:
                    pass


_watch: Optional[_SigintWatch] = None
_MAIN_THREAD = threading.main_thread().ident


def _interruptible(call: Callable[[], int], cancel: Callable[[], Any]) -> int:
    """Runs a blocking C call so that Ctrl+C ends it (see _SigintWatch)."""
    global _watch
    if threading.get_ident() != _MAIN_THREAD:
        return call()
    if _watch is None:
        try:
            _watch = _SigintWatch()
        except OSError:  # no descriptor left for its socket: the call, without Ctrl+C's help
            return call()
    watch = _watch
    previous = signal.set_wakeup_fd(watch.fd, warn_on_full_buffer=False)
    restore = previous not in (-1, watch.fd)
    if restore:
        watch.forward = previous
    elif previous == -1:
        watch.forward = -1
    watch.cancels.append(cancel)
    try:
        result = call()
    finally:
        # KeyboardInterrupt comes as soon as the call has returned, most often inside call():
        # each step of the clean-up is done whatever happens to the one before.
        try:
            if restore:
                signal.set_wakeup_fd(previous)
        finally:
            watch.cancels.remove(cancel)
    if watch.tripped and not watch.cancels:
        watch.tripped = False
        # The handler's KeyboardInterrupt, now rather than at some later bytecode.
        ctypes.pythonapi.PyErr_CheckSignals()
    return result


def version() -> str:
    """The C library's version."""
    text: bytes = _lib.korvel_version()
    return text.decode()


class _Register:
    __slots__ = ("name", "number", "size", "label", "kind")

    def __init__(self, name: str, number: int, size: int, label: str, kind: int) -> None:
        self.name, self.number, self.size, self.label, self.kind = name, number, size, label, kind

    def __repr__(self) -> str:
        return f"<register {self.name}: {self.number}, {self.size}, {self.label!r}>"


_KIND_NUMBER, _KIND_VERSION, _KIND_ADDRESS, _KIND_TEXT = 0, 1, 2, 3


def _register_map() -> Dict[str, _Register]:
    entries = {}
    name, label = ctypes.c_char_p(), ctypes.c_char_p()
    number, size, kind = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    for i in range(_lib.korvel_register_count()):
        _lib.korvel_register_entry(i, ctypes.byref(name), ctypes.byref(number),
                                   ctypes.byref(size), ctypes.byref(label), ctypes.byref(kind))
        entry = _Register((name.value or b"").decode(), number.value, size.value,
                          (label.value or b"").decode(), kind.value)
        entries[entry.name] = entry
    return entries


_REGISTERS = _register_map()


def registers() -> Dict[str, Tuple[int, int, str]]:
    """The register map by name: ``{name: (first register, registers it takes, label)}``."""
    return {r.name: (r.number, r.size, r.label) for r in _REGISTERS.values()}


def _register(name: object) -> _Register:
    if not isinstance(name, str):
        raise InvalidType(EINPUT, f"a register's name is a str, not {type(name).__name__}")
    try:
        return _REGISTERS[name]
    except KeyError:
        raise InvalidInput(EINPUT, f"no register is named {name!r}; the names are "
                                   f"{', '.join(_REGISTERS)}") from None


def _decode(register: _Register, values: List[int]) -> Any:
    if register.kind == _KIND_VERSION:
        return f"{values[0] // 100}.{values[0] % 100:02d}"
    if register.kind == _KIND_ADDRESS:
        if any(v > 255 for v in values):
            # Always an address, never sometimes a tuple: what the module holds is no address.
            raise BadAnswer(EANSWER, f"{register.name} holds {values}: not an IPv4 address, "
                                     f"each of its registers is 0..255")
        return ipaddress.IPv4Address(bytes(values))
    if register.kind == _KIND_TEXT:
        units = values[1:1 + min(values[0], register.size - 1)]
        if 0 in units:
            units = units[:units.index(0)]
        data = b"".join(u.to_bytes(2, "little") for u in units)
        # A lone surrogate (half of a character) would fail later, in print() or encode():
        # shown as U+FFFD, as any decoder shows what it cannot read.
        return data.decode("utf-16-le", errors="replace")
    return values[0]


def _encode(register: _Register, value: object) -> List[int]:
    """The register values for VALUE; for a text, the text itself goes through Module.text."""
    if register.kind == _KIND_VERSION:
        raise InvalidInput(EINPUT, f"{register.name} is the module's own and cannot be set")
    if register.kind == _KIND_ADDRESS:
        if not isinstance(value, (str, ipaddress.IPv4Address)):
            raise InvalidType(EINPUT, f"{register.name} is an IPv4 address (str or "
                                      f"ipaddress.IPv4Address), not {type(value).__name__}")
        try:
            return list(ipaddress.IPv4Address(value).packed)
        except ValueError:
            raise InvalidInput(EINPUT, f"{register.name}: not an IPv4 address: "
                                       f"{value!r}") from None
    if isinstance(value, bool) or not isinstance(value, int):
        raise InvalidType(EINPUT, f"{register.name} is an int, not {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise InvalidInput(EINPUT, f"{register.name} {value} is outside 0..65535")
    return [value]


# The handles that calls use now, for a program's exit to end them (korvel.aio); and every
# handle, for a child of fork() to find none locked by a thread of its parent's.
_in_use: "weakref.WeakSet[_Handle]" = weakref.WeakSet()
_every: "weakref.WeakSet[_Handle]" = weakref.WeakSet()


def _handles_in_use() -> "List[_Handle]":
    # Other threads add and remove handles meanwhile: a copy taken while one did is taken again.
    while True:
        try:
            return list(_in_use)
        except RuntimeError:
            pass


class _Handle:
    """A C handle with the calls that use it: a close() during a call ends that call as a
    cancel and frees the handle only once the call has returned and its detail has been read.

    ``close(wait=True)`` returns when the handle is gone (the calls ended); with ``wait=False``
    (an event loop's thread, which must not block) a helper thread repeats the cancel until
    they have, and the last call to return frees the handle. A close from inside a call's
    observer, on its own thread, lets that command go on and frees the handle when it returns.
    """

    __slots__ = ("value", "_free", "_cancel", "_lock", "_idle", "_users", "_threads",
                 "closing", "__weakref__")

    def __init__(self, value: int, free: Callable[[int], None],
                 cancel: Callable[[int], int]) -> None:
        self.value: Optional[int] = value
        self._free, self._cancel = free, cancel
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._users = 0
        self._threads: Dict[int, int] = {}
        self.closing = False
        _every.add(self)

    def take(self, alone: bool = False) -> Optional[int]:
        """The handle for a call, or None once closed; give_back() when the call is over. ALONE:
        0 while another thread is in a call on it (the library would answer Busy), so that what
        a call sets on the handle first (its limits, its observer) never reaches that call."""
        with self._lock:
            if self.closing or not self.value:
                return None
            thread = threading.get_ident()
            if alone and self._users > self._threads.get(thread, 0):
                return 0
            self._users += 1
            self._threads[thread] = self._threads.get(thread, 0) + 1
            if self._users == 1:
                _in_use.add(self)
            return self.value

    def give_back(self, thread: Optional[int] = None) -> None:
        with self._lock:
            self._users -= 1
            thread = threading.get_ident() if thread is None else thread
            if self._threads.get(thread, 0) > 1:
                self._threads[thread] -= 1
            else:
                self._threads.pop(thread, None)
            if self._users:
                return
            _in_use.discard(self)
            self._idle.notify_all()
            if self.closing:
                self._release()

    def _release(self) -> None:
        value, self.value = self.value, None
        if value:
            self._free(value)

    def cancel(self) -> bool:
        """Cancels the call under way in the library; True when there was one."""
        with self._lock:
            return self.value is not None and self._cancel(self.value) == 1

    def close(self, wait: bool = True) -> None:
        with self._lock:
            if self.closing:
                return
            self.closing = True
            if not self._users:
                self._release()
                return
            if wait and threading.get_ident() in self._threads:
                return  # from an observer: freed as its call returns
        if wait:
            self._cancel_until_idle()
        else:
            threading.Thread(target=self._cancel_until_idle, name="korvel-close",
                             daemon=True).start()

    def _forked(self) -> None:
        # In a child: the calls under way belonged to the parent's threads, which are not here,
        # and the library's copy of the handle takes the child's calls.
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._users = 0
        self._threads = {}

    def _cancel_until_idle(self) -> None:
        # A call may be about to enter the library, where a cancel before its start is lost:
        # repeated until every call has returned.
        with self._lock:
            while self._users and self.value is not None:
                self._cancel(self.value)
                self._idle.wait(0.01)


class Module:
    """One module at ``host`` (an IPv4 address or a name) and ``port``.

    Each command opens its own connection, so a Module holds no socket between calls. A Module
    takes one call at a time: a call from another thread while one is under way raises
    :class:`Busy`. Modules work in parallel from different threads. A Module cannot be copied
    or pickled (make another for the same host).

    The limits, in seconds: ``connect_timeout`` for the connection, ``answer_timeout`` until the
    first bytes of an answer, ``collect_timeout`` for the rest of it. Every call that reaches the
    module also takes ``timeout=``, for that call alone: the answer limit, or a ``(connect,
    answer)`` pair, as requests takes it (None in the pair keeps the Module's limit).

    ``observer``, when given, is called with ``(sent, frame)`` for every frame sent
    (``sent`` True) and every answer received (``sent`` False), as bytes, on the calling
    thread. It may use the Module; a
    :meth:`close` from inside it frees the handle when the command returns. What it raises is
    printed and ignored: the command goes on. The logger ``korvel`` gets the same frames at
    DEBUG, in hex after the module's ``host:port``.

    :meth:`close` from another thread during a call ends that call (it raises
    :class:`Cancelled`) and returns once it has; the Module takes no more calls.
    """

    def __init__(self, host: str, port: int = 502, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0,
                 observer: Optional[Callable[[bool, bytes], None]] = None,
                 collect_timeout: float = 3.0) -> None:
        self._handle: Optional[_Handle] = None
        limits = _limits(connect_timeout, answer_timeout, collect_timeout)
        handle = _lib.korvel_new(_chars(host, "host"), _int(port, "port"))
        if not handle:
            raise InvalidInput(EINPUT, f"not a host and port korvelctl takes: {host!r}, {port!r}")
        self._handle = _Handle(handle, _lib.korvel_free, _lib.korvel_cancel)
        self._timeouts = (connect_timeout, answer_timeout, collect_timeout)
        self._ms = limits  # the Module's limits; a call's own timeout= sets others for it
        self._applied = limits  # those on the handle now
        self.host = host
        self.port = port
        self._interrupt: Optional[BaseException] = None
        _lib.korvel_set_limits(handle, *limits)
        self._watcher = observer
        # The library's callback, made for the first call that wants it (an observer, or the
        # logger at DEBUG) and on the handle only while a call wants it: no cost otherwise.
        self._observer: Optional[Any] = None
        self._observing = False
        self._log_frames = False

    def _seen(self, handle: int) -> Any:
        # Weakly: the callback must not keep its Module alive, which would delay the free.
        owner = weakref.ref(self)
        watcher = self._watcher

        def seen(_user: Optional[int], sent: int, frame: "ctypes._Pointer[ctypes.c_uint8]",
                 size: int) -> None:
            module = owner()
            try:
                data = ctypes.string_at(frame, size)
                if module is not None and module._log_frames:
                    _log.debug("%s:%d %s %s", module.host, module.port,
                               "sent" if sent else "received", data.hex(" "))
                if watcher is not None:
                    watcher(bool(sent), data)
            except (KeyboardInterrupt, SystemExit) as error:
                # Ctrl+C while the observer runs: the call ends, and the interrupt is raised
                # once it has.
                if module is not None:
                    module._interrupt = error
                _lib.korvel_cancel(handle)
            except BaseException:  # noqa: B902 - the command it watches goes on
                sys.excepthook(*sys.exc_info())
        return _OBSERVER(seen)

    def _apply(self, handle: int, limits: Optional[Tuple[int, int, int]]) -> None:
        """Before a call, with the handle its alone: the logger's level, looked at once per
        call, and the call's limits, each set on the handle only when it changes."""
        frames = _log.isEnabledFor(logging.DEBUG)
        self._log_frames = frames
        wanted = frames or self._watcher is not None
        if wanted != self._observing:
            if self._observer is None:
                self._observer = self._seen(handle)
            _lib.korvel_set_observer(handle, self._observer if wanted else _NO_OBSERVER, None)
            self._observing = wanted
        if limits is None:
            limits = self._ms
        if limits != self._applied:
            _lib.korvel_set_limits(handle, *limits)
            self._applied = limits

    def _limits_for(self, timeout: Timeout) -> Optional[Tuple[int, int, int]]:
        return None if timeout is None else _call_limits(timeout, self._timeouts)

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Frees the module's handle; the Module takes no more commands. A call under way on
        another thread ends as :meth:`cancel` ends it, and close() returns once it has."""
        if self._handle is not None:
            self._handle.close()

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"korvel.Module({self.host!r}, {self.port})"

    # A copy would share the C handle: the first close() would leave the other reading freed
    # memory.
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError("a korvel.Module cannot be copied or pickled; make another for the host")

    def __copy__(self) -> "Module":
        raise TypeError("a korvel.Module cannot be copied; make another for the same host")

    def __deepcopy__(self, memo: object) -> "Module":
        raise TypeError("a korvel.Module cannot be copied; make another for the same host")

    def _take(self, alone: bool = True) -> Tuple["_Handle", int]:
        life = self._handle
        handle = life.take(alone) if life is not None else None
        if life is None or handle is None:
            raise InvalidInput(EINPUT, "the Module is closed")
        if not handle:
            raise Busy(EBUSY, host=self.host, port=self.port)
        return life, handle

    def _run(self, function: Callable[..., int], *args: Any,
             limits: Optional[Tuple[int, int, int]] = None, alone: bool = True) -> int:
        # ALONE False: korvel.aio's line keeps its calls apart already, and a batch that has
        # delivered a call's end may hold its handle a moment longer.
        life, handle = self._take(alone)
        try:
            self._apply(handle, limits)
            result = _interruptible(lambda: function(handle, *args), life.cancel)
            if self._interrupt is not None:
                interrupt, self._interrupt = self._interrupt, None
                raise interrupt
            if result < 0:
                raise self._failure(result, handle)
            return result
        finally:
            # After the detail is read: a close() meanwhile frees the handle only now.
            life.give_back()

    def _failure(self, result: int, handle: int) -> Error:
        if result == EBUSY:
            # The detail is the other thread's call's, and still changing.
            return _error(result, host=self.host, port=self.port)
        return _error(result, _lib.korvel_last_error(handle), _lib.korvel_last_exception(handle),
                      _lib.korvel_last_error_message(handle), self.host, self.port)

    def set_timeouts(self, connect_timeout: Optional[float] = None,
                     answer_timeout: Optional[float] = None,
                     collect_timeout: Optional[float] = None) -> None:
        """Sets the limits given, in seconds, for the calls that follow; the others stay."""
        old = self._timeouts
        timeouts = (old[0] if connect_timeout is None else connect_timeout,
                    old[1] if answer_timeout is None else answer_timeout,
                    old[2] if collect_timeout is None else collect_timeout)
        limits = _limits(*timeouts)
        if self._handle is None or self._handle.closing:
            raise InvalidInput(EINPUT, "the Module is closed")
        # On the handle with the next call, never under one under way.
        self._timeouts, self._ms = timeouts, limits

    def cancel(self) -> bool:
        """From any thread: ends the call under way with :class:`Cancelled`, nothing more sent.
        True when a call was under way."""
        return self._handle is not None and self._handle.cancel()

    def read(self, start: int, count: int = 1, *, timeout: Timeout = None) -> List[int]:
        """Registers ``start`` to ``start + count - 1`` (function 3)."""
        start, count = _int(start, "start"), _int(count, "count")
        limits = self._limits_for(timeout)
        # The library refuses a count past the table before it touches the buffer.
        buffer = (ctypes.c_uint16 * min(max(count, 1), 256))()
        self._run(_lib.korvel_read, start, count, buffer, limits=limits)
        return list(buffer[:count])

    def write(self, start: int, values: Values, *, timeout: Timeout = None) -> None:
        """One value (function 6) or consecutive values from ``start`` on (function 16)."""
        start = _int(start, "start")
        values = _values(values)
        limits = self._limits_for(timeout)
        buffer = (ctypes.c_uint16 * max(len(values), 1))(*values)
        self._run(_lib.korvel_write, start, len(values), buffer, limits=limits)

    def text(self, text: str, *, timeout: Timeout = None) -> None:
        """The display text, at most 100 UTF-16 code units."""
        encoded = _chars(text, "the text")
        self._run(_lib.korvel_write_text, encoded, limits=self._limits_for(timeout))

    def restart(self, *, timeout: Timeout = None) -> None:
        """Restarts the module: the restart code 165 into register 38."""
        self._run(_lib.korvel_restart, limits=self._limits_for(timeout))

    def backup(self, path: _Path, *, timeout: Timeout = None) -> None:
        """Reads registers 0..254 and saves them as a settings file, as korvelctl backup.
        ``timeout`` bounds each of its exchanges."""
        encoded = _path(path)
        self._run(_lib.korvel_backup, encoded, limits=self._limits_for(timeout))

    def restore(self, path: _Path, include_network: bool = False, *,
                timeout: Timeout = None) -> None:
        """Writes a settings file's settings, then reads back and verifies, as korvelctl
        restore; the network block 24..36 only with ``include_network``. ``timeout`` bounds
        each of its exchanges."""
        flags = _INCLUDE_NETWORK if include_network else 0
        encoded = _path(path)
        self._run(_lib.korvel_restore, encoded, flags, limits=self._limits_for(timeout))

    def get(self, name: str, *, timeout: Timeout = None) -> Any:
        """The register (or block) called ``name``, typed: an int, the version as "1.01", an
        address as ipaddress.IPv4Address, the text as str. :func:`registers` lists the names."""
        register = _register(name)
        return _decode(register, self.read(register.number, register.size, timeout=timeout))

    def set(self, *, timeout: Timeout = None, **values: Any) -> None:
        """Writes registers by name, ``m.set(brightness=5, ip="10.0.0.5", text="Hall")``, one
        write each, in the order given; every value is checked before anything is sent.
        ``timeout`` bounds each write."""
        limits = self._limits_for(timeout)
        for register, encoded in _writes(values):
            if isinstance(encoded, bytes):
                self._run(_lib.korvel_write_text, encoded, limits=limits)
            else:
                buffer = (ctypes.c_uint16 * len(encoded))(*encoded)
                self._run(_lib.korvel_write, register.number, len(encoded), buffer,
                          limits=limits)


def _writes(values: Dict[str, Any]) -> List[Tuple[_Register, Union[bytes, List[int]]]]:
    """Module.set's writes, every value checked before anything is sent: a text as its UTF-8,
    the others as their registers' values."""
    writes: List[Tuple[_Register, Union[bytes, List[int]]]] = []
    for name, value in values.items():
        register = _register(name)
        if register.kind == _KIND_TEXT:
            writes.append((register, _chars(value, name)))
        else:
            writes.append((register, _encode(register, value)))
    return writes


_V = TypeVar("_V")


@dataclasses.dataclass(frozen=True)
class HostResult(Generic[_V]):
    """One module's part of a fleet call: its ``value`` (a read's registers; None for the other
    calls) or the ``error`` it failed with."""

    host: str
    value: Optional[_V] = None
    error: Optional[Error] = None

    @property
    def ok(self) -> bool:
        return self.error is None


class FleetResult(Dict[str, Union[_V, Error]]):
    """A fleet call's results: ``{host: value or Error}``, and in :attr:`results` every
    module's :class:`HostResult` in the order the hosts were given, a host named twice twice
    (the dict keeps its last)."""

    def __init__(self, results: List[HostResult[_V]]) -> None:
        super().__init__()
        self.results = results
        for result in results:
            self[result.host] = result.error if result.error is not None else \
                cast(_V, result.value)


def _hosts(hosts: object) -> List[str]:
    # A str is a sequence too: "localhost" would be nine one-letter host names.
    if isinstance(hosts, (str, bytes, bytearray)):
        raise InvalidType(EINPUT, "hosts is a list of str, not one str")
    if not isinstance(hosts, collections.abc.Iterable):
        raise InvalidType(EINPUT, "hosts is a list of str")
    listed: List[str] = []
    for host in hosts:
        if not isinstance(host, str):
            raise InvalidType(EINPUT, f"every host is a str, not {type(host).__name__}")
        listed.append(host)
    return listed


class Fleet:
    """Many modules on one ``port``: the same call on each, at most ``jobs`` at once, with the
    limits of :class:`Module`. Each call returns ``{host: result}`` with an :class:`Error` (its
    host, kind and exception code filled in) for a module that failed; a host named twice is
    run twice and appears once. :meth:`cancel` ends a call from any thread: the modules not yet
    done get :class:`Cancelled`. One call at a time (:class:`Busy` otherwise). Each call takes
    ``timeout=`` for itself alone, as :class:`Module`'s calls do."""

    def __init__(self, port: int = 502, jobs: int = _DEFAULT_JOBS, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0, collect_timeout: float = 3.0) -> None:
        self._handle: Optional[_Handle] = None
        port, jobs = _int(port, "port"), _int(jobs, "jobs")
        limits = _limits(connect_timeout, answer_timeout, collect_timeout)
        handle = _lib.korvel_fleet_new(port)
        if not handle:
            raise InvalidInput(EINPUT, f"not a port: {port!r}")
        self._handle = _Handle(handle, _lib.korvel_fleet_free, _lib.korvel_fleet_cancel)
        self.port = port
        self.jobs = jobs
        if _lib.korvel_fleet_set_jobs(handle, jobs) != 0:
            raise InvalidInput(EINPUT, f"jobs is 1..1000000, not {jobs!r}")
        _lib.korvel_fleet_set_limits(handle, *limits)
        self._timeouts = (connect_timeout, answer_timeout, collect_timeout)
        self._ms = self._applied = limits

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Frees the fleet's handle. A call under way on another thread ends as :meth:`cancel`
        ends it, and close() returns once it has."""
        if self._handle is not None:
            self._handle.close()

    def __enter__(self) -> "Fleet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError("a korvel.Fleet cannot be copied or pickled")

    def __repr__(self) -> str:
        return f"korvel.Fleet(port={self.port}, jobs={self.jobs})"

    def cancel(self) -> bool:
        """From any thread: ends the call under way; True when one was under way."""
        return self._handle is not None and self._handle.cancel()

    def _run(self, hosts: List[str], function: Callable[..., int], args: Tuple[Any, ...],
             value: Callable[[int], _V], timeout: Timeout) -> FleetResult[_V]:
        encoded = [_chars(host, "every host") for host in hosts]
        limits = self._ms if timeout is None else _call_limits(timeout, self._timeouts)
        life = self._handle
        handle = life.take(alone=True) if life is not None else None
        if life is None or handle is None:
            raise InvalidInput(EINPUT, "the Fleet is closed")
        if not handle:
            raise Busy(EBUSY)
        try:
            if limits != self._applied:
                _lib.korvel_fleet_set_limits(handle, *limits)
                self._applied = limits
            n = len(hosts)
            names = (ctypes.c_char_p * max(n, 1))(*encoded)
            results = (ctypes.c_int * max(n, 1))()
            code = _interruptible(lambda: function(handle, names, n, *args, results),
                                  life.cancel)
            if code == EINPUT:
                # Every module's detail carries the reason the whole call was refused.
                raise _error(code, message=_lib.korvel_fleet_error_message(handle, 0) if n else b"")
            if code == EBUSY:
                raise Busy(code)
            # Read before the handle is given back: a close() meanwhile frees it only after.
            return self._results(hosts, results, handle, value)
        finally:
            life.give_back()

    def _results(self, hosts: List[str], results: "ctypes.Array[ctypes.c_int]", handle: int,
                 value: Callable[[int], _V]) -> FleetResult[_V]:
        out: List[HostResult[_V]] = []
        for i, host in enumerate(hosts):
            if results[i] < 0:
                out.append(HostResult(host, error=_error(
                    results[i], _lib.korvel_fleet_error(handle, i),
                    _lib.korvel_fleet_exception(handle, i),
                    _lib.korvel_fleet_error_message(handle, i), host, self.port)))
            else:
                out.append(HostResult(host, value(i)))
        return FleetResult(out)

    def read(self, hosts: Hosts, start: int, count: int = 1, *,
             timeout: Timeout = None) -> FleetResult[List[int]]:
        """``{host: values}``: registers ``start`` to ``start + count - 1`` of every module."""
        hosts = _hosts(hosts)
        start, count = _int(start, "start"), _int(count, "count")
        dest = (ctypes.c_uint16 * max(len(hosts) * min(max(count, 0), 256), 1))()
        return self._run(hosts, _lib.korvel_fleet_read, (start, count, dest),
                         lambda i: list(dest[i * count:(i + 1) * count]), timeout)

    def write(self, hosts: Hosts, start: int, values: Values, *,
              timeout: Timeout = None) -> FleetResult[None]:
        """``{host: None}``: the same values from ``start`` on written to every module."""
        start = _int(start, "start")
        values = _values(values)
        buffer = (ctypes.c_uint16 * max(len(values), 1))(*values)
        return self._run(_hosts(hosts), _lib.korvel_fleet_write, (start, len(values), buffer),
                         lambda i: None, timeout)

    def text(self, hosts: Hosts, text: str, *, timeout: Timeout = None) -> FleetResult[None]:
        """``{host: None}``: the same display text sent to every module."""
        return self._run(_hosts(hosts), _lib.korvel_fleet_write_text,
                         (_chars(text, "the text"),), lambda i: None, timeout)

    def restart(self, hosts: Hosts, *, timeout: Timeout = None) -> FleetResult[None]:
        """``{host: None}``: every module restarted."""
        return self._run(_hosts(hosts), _lib.korvel_fleet_restart, (), lambda i: None,
                         timeout)


def _fleet(port: int, jobs: int, connect_timeout: float, answer_timeout: float,
           collect_timeout: float) -> Fleet:
    return Fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout)


def read_many(hosts: Hosts, start: int, count: int = 1, port: int = 502,
              jobs: int = _DEFAULT_JOBS, connect_timeout: float = 3.0,
              answer_timeout: float = 30.0, collect_timeout: float = 3.0, *,
              timeout: Timeout = None) -> FleetResult[List[int]]:
    """Reads the same registers from many modules at once: :meth:`Fleet.read`."""
    with _fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout) as fleet:
        return fleet.read(hosts, start, count, timeout=timeout)


def write_many(hosts: Hosts, start: int, values: Values,
               port: int = 502, jobs: int = _DEFAULT_JOBS, connect_timeout: float = 3.0,
               answer_timeout: float = 30.0, collect_timeout: float = 3.0, *,
               timeout: Timeout = None) -> FleetResult[None]:
    """Writes the same values to many modules at once: :meth:`Fleet.write`."""
    with _fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout) as fleet:
        return fleet.write(hosts, start, values, timeout=timeout)


def write_text_many(hosts: Hosts, text: str, port: int = 502,
                    jobs: int = _DEFAULT_JOBS, connect_timeout: float = 3.0,
                    answer_timeout: float = 30.0,
                    collect_timeout: float = 3.0, *,
                    timeout: Timeout = None) -> FleetResult[None]:
    """Sends the same display text to many modules at once: :meth:`Fleet.text`."""
    with _fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout) as fleet:
        return fleet.text(hosts, text, timeout=timeout)


def restart_many(hosts: Hosts, port: int = 502, jobs: int = _DEFAULT_JOBS,
                 connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                 collect_timeout: float = 3.0, *,
                 timeout: Timeout = None) -> FleetResult[None]:
    """Restarts many modules at once: :meth:`Fleet.restart`."""
    with _fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout) as fleet:
        return fleet.restart(hosts, timeout=timeout)


def _after_fork_in_child() -> None:
    """A child of fork() starts with none of its parent's threads: the Ctrl+C watch is made anew
    when a call needs it, and Python's signal wake-up no longer writes to the socket the parent
    still watches (a SIGINT to the child would cancel the parent's call)."""
    global _watch, _MAIN_THREAD
    _MAIN_THREAD = threading.get_ident()
    watch, _watch = _watch, None
    if watch is not None:
        try:
            previous = signal.set_wakeup_fd(-1)
            if previous not in (-1, watch.fd):
                signal.set_wakeup_fd(previous)
        except ValueError:  # not the main thread of the main interpreter
            pass
        watch.reader.close()
        watch.writer.close()
    for handle in list(_every):  # one thread now: nobody changes it meanwhile
        handle._forked()
    _in_use.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
