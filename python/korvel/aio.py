"""korvel for asyncio: every call of :mod:`korvel` as a coroutine.

The reads, writes, texts and restarts of :class:`Module` that a program starts in one turn of
the event loop (a gather of a thousand modules' reads, say) run together as one batch of the
library's, on one thread of this module's own pool, each with its own Module's limits and its
own result or exception, delivered as it ends. The other calls run the library's blocking call
on a thread of that pool. Either way the event loop goes on meanwhile. Cancelling the task
(``task.cancel()``, ``asyncio.wait_for``'s limit) cancels that call alone in the library, so
nothing more is sent, and the task ends once the call has. Calls made at once on one Module or
Fleet wait in line, in the order made, and each takes ``timeout=`` as :mod:`korvel`'s do::

    import asyncio, korvel.aio

    async def main():
        m = korvel.aio.Module("127.0.0.1", 5020)
        print(await m.get("brightness"))
        await asyncio.wait_for(m.read(0, 10), timeout=1.0)
        print(await korvel.aio.read_many(["127.0.1.1", "127.0.1.2"], 37, port=5020))

    asyncio.run(main())
"""

from __future__ import annotations

import asyncio
import atexit
import collections
# Imported here, never on first use: a child forked while another thread imports it would wait
# for ever on the import's lock, which that thread took with it.
import concurrent.futures.thread
import ctypes
import functools
import os
import socket
import threading
import time
import weakref

try:
    import resource
except ImportError:  # Windows: no open-files limit to fit
    resource = None  # type: ignore[assignment]
from typing import (Any, Awaitable, Callable, Deque, Dict, List, NoReturn, Optional, Sequence, Set,
                    SupportsIndex, Tuple, TypeVar, Union)

import korvel

_T = TypeVar("_T")

__all__ = ["Module", "Fleet", "read_many", "write_many", "write_text_many", "restart_many"]

# Each call holds a thread for as long as its module takes; a few hundred keep a fleet of single
# Modules moving while some of them are silent.
_POOL_SIZE = 256
_pool: Optional[concurrent.futures.thread.ThreadPoolExecutor] = None


# The pool's calls under way, for the interpreter's exit to end them.
_busy = 0
_busy_lock = threading.Lock()


def _executor() -> concurrent.futures.thread.ThreadPoolExecutor:
    global _pool
    if _pool is None:
        _pool = concurrent.futures.thread.ThreadPoolExecutor(_POOL_SIZE,
                                                             thread_name_prefix="korvel-aio")
        # After concurrent.futures' own exit hook, which joins the pool's threads, is in place
        # (its module is imported with the first pool): the hooks run last first.
        if hasattr(threading, "_register_atexit"):
            threading._register_atexit(_end_at_exit)
        else:  # Python 3.8: the pool joins its threads from atexit
            atexit.register(_end_at_exit)
    return _pool


class _Pooled:
    """A call on the pool: what cancels it in the library, and whether it has returned."""

    __slots__ = ("cancel", "over")

    def __init__(self, cancel: Callable[[], Any]) -> None:
        self.cancel = cancel
        self.over = False


def _submit(loop: asyncio.AbstractEventLoop, function: Callable[[], Any],
            cancel: Callable[[], Any]) -> "asyncio.Future[Any]":
    """FUNCTION on the pool, cancelled by CANCEL should its loop close before it returns."""
    turn = _turn(loop)
    pooled = _Pooled(cancel)

    def counted() -> Any:
        global _busy
        with _busy_lock:
            _busy += 1
        try:
            return function()
        finally:
            # Here, not on the loop, which may close before it would run a callback.
            with _busy_lock:
                _busy -= 1
                pooled.over = True
                turn.pooled.discard(pooled)

    with _busy_lock:
        turn.pooled.add(pooled)
    return loop.run_in_executor(_executor(), counted)


def _cancel_until_over(calls: "List[_Pooled]") -> None:
    # A call may be about to enter the library, where a cancel before its start is lost:
    # repeated until every one has returned, within a limit far past what a cancel takes.
    deadline = time.monotonic() + _EXIT_LIMIT
    while calls and time.monotonic() < deadline:
        for call in calls:
            call.cancel()
        time.sleep(0.01)
        calls = [call for call in calls if not call.over]


def _end_at_exit() -> None:
    # The interpreter joins the pool's threads as it exits; a call whose loop has gone (closed,
    # dropped, or left by Ctrl+C) would hold the exit for its whole answer limit. Every call
    # still in the library is cancelled instead, repeatedly, as one may be about to begin.
    deadline = time.monotonic() + _EXIT_LIMIT
    while time.monotonic() < deadline:
        with _busy_lock:
            if not _busy:
                return
        for handle in korvel._handles_in_use():
            handle.cancel()
        time.sleep(0.01)


# How long the exit waits for cancelled calls to return: far more than a cancel takes.
_EXIT_LIMIT = 10.0


async def _ended(future: "asyncio.Future[Any]", cancel: Callable[[], Any]) -> None:
    """After a task's cancel: cancels the call in the library until it has ended. Further
    cancels of the task wait too, so that nothing (a fleet's close in a finally, say) frees or
    reuses a handle under a call still running."""
    while not future.done():
        cancel()
        try:
            await asyncio.wait([future], timeout=0.01)
        except asyncio.CancelledError:
            pass


async def _call(function: Callable[[], Any], cancel: Callable[[], Any]) -> Any:
    """FUNCTION on the pool; a cancelled task cancels it and waits for it to end."""
    future = _submit(asyncio.get_running_loop(), function, cancel)
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        # The cancel may come before the call has begun on its thread: repeated until it ends.
        await _ended(future, cancel)
        if not future.cancelled():
            future.exception()  # retrieved: korvel.Cancelled is what a cancel leads to
        raise


_lib = korvel._lib
_DONE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t)
if True:  # the batch calls, beside those korvel declares
    _vp, _cint, _sz = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t
    for _name, _restype, _argtypes in [
        ("korvel_batch_new", _vp, []),
        ("korvel_batch_free", None, [_vp]),
        ("korvel_batch_read", _cint, [_vp, _vp, _cint, _cint, ctypes.POINTER(ctypes.c_uint16)]),
        ("korvel_batch_write", _cint, [_vp, _vp, _cint, _cint, ctypes.POINTER(ctypes.c_uint16)]),
        ("korvel_batch_write_text", _cint, [_vp, _vp, ctypes.c_char_p]),
        ("korvel_batch_restart", _cint, [_vp, _vp]),
        ("korvel_batch_run", _cint, [_vp, _cint, _DONE, _vp]),
        ("korvel_batch_watch", _cint, [_vp, ctypes.c_ssize_t]),
        ("korvel_batch_take", _sz, [_vp, ctypes.POINTER(ctypes.c_size_t), _sz]),
        ("korvel_batch_result", _cint, [_vp, _sz]),
        ("korvel_batch_error", _cint, [_vp, _sz]),
        ("korvel_batch_exception", _cint, [_vp, _sz]),
        ("korvel_batch_error_message", ctypes.c_char_p, [_vp, _sz]),
    ]:
        _function = getattr(_lib, _name)
        _function.restype = _restype
        _function.argtypes = _argtypes

# Each batch call's single call, which refuses the same input and says why.
_SINGLE: Dict[str, Callable[..., int]] = {
    "korvel_batch_read": _lib.korvel_read,
    "korvel_batch_write": _lib.korvel_write,
    "korvel_batch_write_text": _lib.korvel_write_text,
    "korvel_batch_restart": _lib.korvel_restart,
}

# Calls in flight at once, as a fleet call's default jobs; the rest wait their turn.
_BATCH_JOBS = 512
# A turn that starts more calls than this runs them as several batches, the first begun while
# the loop still starts the others, each next one twice the size (fewer threads, one engine
# each) up to the jobs.
_BATCH_SIZE = 128
_GROWTH = 2


class _Call:
    """One Module call waiting for its batch: how to add it, and the future it ends in."""

    __slots__ = ("module", "add", "args", "value", "limits", "future", "added", "over", "ended")

    def __init__(self, module: "Module", add: Callable[..., int], args: Tuple[Any, ...],
                 value: Optional[Callable[[], Any]], limits: Optional[Tuple[int, int, int]],
                 future: "asyncio.Future[Any]") -> None:
        self.module, self.add, self.args, self.value = module, add, args, value
        self.limits = limits
        self.future = future
        self.added = False
        # Whether the library's call has ended, and a future for a task cancelled while it ran.
        self.over = False
        self.ended: Optional["asyncio.Future[None]"] = None


class _Batch:
    """The calls of one loop turn, run by korvel_batch_run on a pool thread. Each call's end is
    told to the loop through a socket the loop watches, so the batch's thread never waits for
    the interpreter; a loop that cannot watch sockets is told through a callback instead."""

    def __init__(self, turn: "_Turn", calls: List[_Call]) -> None:
        self.turn = turn
        self.loop = turn.loop
        self.calls: List[_Call] = []
        self.handle = _lib.korvel_batch_new()
        if not self.handle:
            raise MemoryError("korvel_batch_new")
        # Each Module's handle is held from here until the run has ended, so that a close()
        # meanwhile cancels its call instead of freeing the handle under it.
        self.held: List[korvel._Handle] = []
        self.thread = threading.get_ident()
        for call in calls:
            call.added = True
            life = call.module._module._handle
            handle = life.take() if life is not None else None
            if life is None or handle is None:
                # Closed while the call waited for its turn: it ends as a cancel would.
                call.future.set_exception(korvel.Cancelled(
                    korvel.ECANCELED, host=call.module.host, port=call.module.port))
                continue
            # The Module's line keeps its other calls out until this one has ended: what is set
            # on the handle here is this call's alone.
            call.module._module._apply(handle, call.limits)
            index = call.add(self.handle, handle, *call.args)
            if index < 0:
                # Refused as the single call refuses it, nothing sent; the single call, refused
                # at once with the same input, says which input and why.
                reason = b""
                if _SINGLE[call.add.__name__](handle, *call.args) == korvel.EINPUT:
                    reason = _lib.korvel_last_error_message(handle)
                life.give_back()
                call.future.set_exception(korvel._error(index, message=reason,
                                                        host=call.module.host,
                                                        port=call.module.port))
                continue
            self.held.append(life)
            self.calls.append(call)
        self.reader: Optional[socket.socket] = None
        self.writer: Optional[socket.socket] = None
        self.done = _DONE(0)  # none: the socket tells the loop
        self.ended: List[int] = []
        self.lock = threading.Lock()
        self.over = False

    def start(self) -> None:
        if not self.calls:
            _lib.korvel_batch_free(self.handle)
            return
        self.turn.outstanding += len(self.calls)
        self.turn.batches.add(self)
        self.taken = (ctypes.c_size_t * len(self.calls))()
        try:
            self.reader, self.writer = socket.socketpair()
            self.reader.setblocking(False)
            self.writer.setblocking(False)
            self.loop.add_reader(self.reader.fileno(), self._woken)
            _lib.korvel_batch_watch(self.handle, self.writer.fileno())
        except (NotImplementedError, OSError):
            # A loop without add_reader (Windows' proactor), or no descriptor left for the
            # socket (the open-files limit): the callback's way needs none.
            self._close()
            self.done = _DONE(self._ended)
        try:
            future = _submit(self.loop, self._run, self._cancel)
        except BaseException as error:  # no thread to run it: every call ends, none hangs
            self._abandon(error)
            return
        future.add_done_callback(self._finished)

    def _cancel(self) -> None:
        # Only while the run holds the handles: once given back they may be in others' calls.
        with self.lock:
            if not self.over:
                for life in self.held:
                    life.cancel()

    def _abandon(self, error: BaseException) -> None:
        for life in self.held:
            life.give_back()
        self.held = []
        self._dispose()
        self.turn.ended(len(self.calls))
        for call in self.calls:
            call.over = True
            if call.ended is not None and not call.ended.done():
                call.ended.set_result(None)
            if not call.future.done():
                failure = korvel.InternalFailure(korvel.EINTERNAL, f"korvel.aio: {error}")
                failure.__cause__ = error
                call.future.set_exception(failure)

    def _run(self) -> None:
        try:
            _lib.korvel_batch_run(self.handle, _BATCH_JOBS, self.done, None)
        finally:
            with self.lock:
                self.over = True
            # Here rather than on the loop, which may have gone meanwhile.
            for life in self.held:
                life.give_back(self.thread)

    def _woken(self) -> None:
        try:
            while self.reader is not None and self.reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        self._take()

    def _take(self) -> None:
        n = _lib.korvel_batch_take(self.handle, self.taken, len(self.calls))
        for k in range(n):
            self._deliver(self.taken[k])

    def _ended(self, _user: Optional[int], index: int) -> None:
        # The callback's way, on the batch's thread: the loop told once for as many calls as
        # end before it gets round to them.
        with self.lock:
            self.ended.append(index)
            first = len(self.ended) == 1
        if first:
            try:
                self.loop.call_soon_threadsafe(self._take_ended)
            except RuntimeError:
                pass  # the loop has closed: nobody waits for these results

    def _take_ended(self) -> None:
        with self.lock:
            ended, self.ended = self.ended, []
        for index in ended:
            self._deliver(index)

    def _deliver(self, index: int) -> None:
        call = self.calls[index]
        call.over = True
        self.turn.ended(1)
        if call.ended is not None:
            call.ended.set_result(None)
        if call.future.done():
            return
        batch = self.handle
        result = _lib.korvel_batch_result(batch, index)
        if result < 0:
            call.future.set_exception(korvel._error(
                result, _lib.korvel_batch_error(batch, index),
                _lib.korvel_batch_exception(batch, index),
                _lib.korvel_batch_error_message(batch, index) or b"",
                call.module.host, call.module.port))
        else:
            call.future.set_result(call.value() if call.value is not None else None)

    def _dispose(self) -> None:
        self._close()
        if self.handle is not None:
            _lib.korvel_batch_free(self.handle)
            self.handle = None
        self.turn.batches.discard(self)

    def _close(self) -> None:
        if self.reader is not None:
            try:
                self.loop.remove_reader(self.reader.fileno())
            except NotImplementedError:
                pass
            self.reader.close()
            self.reader = None
        if self.writer is not None:
            self.writer.close()
            self.writer = None

    def _finished(self, future: "asyncio.Future[None]") -> None:
        # The run is over: what its last calls left, then the batch goes.
        self._take()
        self._take_ended()
        self._dispose()
        if not future.cancelled():
            future.exception()
        left = [call for call in self.calls if not call.over]
        self.turn.ended(len(left))
        for call in left:
            call.over = True
            if call.ended is not None and not call.ended.done():
                call.ended.set_result(None)
            if not call.future.done():  # the run failed inside
                call.future.set_exception(korvel.InternalFailure(korvel.EINTERNAL))


class _Turn:
    """One event loop's Module calls: those started in one turn of the loop go out together as
    batches, the first few begun while the loop still starts the others, and no more of them in
    flight at once than a fleet call's jobs (the rest wait until calls end)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        # Weakly: _turns keeps a turn for as long as its loop lives, not the other way round.
        self._loop = weakref.ref(loop)
        self.waiting: List[_Call] = []
        self.outstanding = 0  # calls in running batches that have not ended
        self.flushing = False
        self.size = _BATCH_SIZE
        self.jobs = _BATCH_JOBS
        self.pooled: Set[_Pooled] = set()
        self.batches: Set[_Batch] = set()  # started, not yet gone
        # asyncio tells nobody that a loop closes: its calls still in the library would hold
        # the pool's threads, and their Modules, for their whole answer limits. Its close
        # cancels them and returns once they have ended. A loop that takes no attribute (one
        # written in C) leaves them to the interpreter's exit, which cancels them too.
        close = loop.close

        def closing() -> None:
            closed = self._loop()
            if closed is not None and not closed.is_running():  # a running one refuses
                self._gone()
            close()

        try:
            setattr(loop, "close", closing)
        except AttributeError:
            pass

    @property
    def loop(self) -> asyncio.AbstractEventLoop:
        loop = self._loop()
        assert loop is not None  # a call of the loop's own keeps it
        return loop

    def _gone(self) -> None:
        with _busy_lock:
            calls = list(self.pooled)
        _cancel_until_over(calls)
        # Runs over whose end the loop will never see: their sockets and batches go now.
        for batch in [batch for batch in self.batches if batch.over]:
            batch._dispose()

    def add(self, call: _Call) -> None:
        if not self.flushing:
            self.flushing = True
            self.size = _BATCH_SIZE
            self.jobs = _fitting_jobs(self.outstanding)
            self.loop.call_soon(self._turn_ends)
        self.waiting.append(call)
        if len(self.waiting) >= self.size:
            self._flush()
            self.size = min(self.size * _GROWTH, self.jobs)

    def remove(self, call: _Call) -> None:
        if call in self.waiting:
            self.waiting.remove(call)

    def ended(self, calls: int) -> None:
        self.outstanding -= calls
        if self.waiting and not self.flushing:
            self._flush()

    def _turn_ends(self) -> None:
        self.flushing = False
        self._flush()

    def _flush(self) -> None:
        # In batches of a few dozen at least, however few calls have ended: a batch has a cost
        # of its own.
        room = self.jobs - self.outstanding
        if room < min(_BATCH_SIZE, self.jobs, len(self.waiting)) or not self.waiting:
            return
        taken, self.waiting = self.waiting[:room], self.waiting[room:]
        calls = [call for call in taken if not call.future.done()]
        if calls:
            _Batch(self, calls).start()


# Descriptors kept for what a turn needs beside its connections: each batch's wake-up socket and
# engine, the program's own next files.
_RESERVED_DESCRIPTORS = 48


def _fitting_jobs(outstanding: int) -> int:
    """The calls in flight at once that the open-files limit leaves room for, as korvelctl
    lowers its jobs: beyond it each further call would fail as out-of-sockets. OUTSTANDING
    calls hold descriptors already counted as open."""
    if resource is None:
        return _BATCH_JOBS
    try:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        opened = len(os.listdir("/proc/self/fd"))
    except OSError:  # no way to count (not Linux)
        return _BATCH_JOBS
    if limit == resource.RLIM_INFINITY:
        return _BATCH_JOBS
    room = limit - opened - _RESERVED_DESCRIPTORS + outstanding
    return max(1, min(_BATCH_JOBS, room))


_turns: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Turn]" = \
    weakref.WeakKeyDictionary()
_last_turn: Optional[_Turn] = None


def _turn(loop: asyncio.AbstractEventLoop) -> _Turn:
    global _last_turn
    turn = _last_turn
    if turn is not None and turn._loop() is loop:
        return turn
    turn = _turns.get(loop)
    if turn is None:
        turn = _turns[loop] = _Turn(loop)
    _last_turn = turn
    return turn


class _Waiter:
    __slots__ = ("loop", "future", "owner")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.future: "asyncio.Future[None]" = loop.create_future()
        self.owner = False  # given the line, by the call before it


def _hand_over(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _fail(future: "asyncio.Future[None]", error: BaseException) -> None:
    if not future.done():
        future.set_exception(error)


class _Line:
    """One Module's or Fleet's calls, one at a time in the order they were made, from any task
    of any loop, as pymodbus's client queues its requests: the library would answer Busy to a
    second call. The line passes straight from one call to the next, so that none overtakes a
    call waiting."""

    __slots__ = ("busy", "holder", "waiting", "lock", "__weakref__")

    def __init__(self) -> None:
        self._forked()
        _lines.add(self)

    def _forked(self) -> None:
        # In a child of fork() the calls under way and waiting are the parent's.
        self.busy = False
        # The loop of the call that has the line: one closed (or gone) with that call in it
        # never gives the line back, so the next call takes it.
        self.holder: Optional["weakref.ref[asyncio.AbstractEventLoop]"] = None
        self.waiting: Deque[_Waiter] = collections.deque()
        self.lock = threading.Lock()

    def _held(self) -> bool:
        if not self.busy:
            return False
        holder = self.holder() if self.holder is not None else None
        return holder is not None and not holder.is_closed()

    def take(self, loop: asyncio.AbstractEventLoop) -> bool:
        """The line at once, when nobody has it."""
        with self.lock:
            if self._held():
                return False
            if not self.busy:
                self.busy, self.holder = True, weakref.ref(loop)
                return True
        self.leave()  # for the call of a loop gone: to the next in line, if any
        return self.take(loop)

    async def wait(self) -> None:
        loop = asyncio.get_running_loop()
        if self.take(loop):
            return
        waiter = _Waiter(loop)
        with self.lock:
            if not self.busy:
                self.busy, self.holder = True, weakref.ref(loop)
                return
            self.waiting.append(waiter)
        try:
            await waiter.future
        except BaseException:
            # Cancelled while waiting: out of the line, the call under way untouched. One given
            # the line meanwhile passes it on.
            with self.lock:
                owner = waiter.owner
                if not owner:
                    try:
                        self.waiting.remove(waiter)
                    except ValueError:  # ended by close()
                        pass
            if owner:
                self.leave()
            raise

    def leave(self) -> None:
        while True:
            with self.lock:
                if not self.waiting:
                    self.busy = False
                    return
                waiter = self.waiting.popleft()
                waiter.owner = True
                self.holder = weakref.ref(waiter.loop)
            try:
                if waiter.loop is asyncio.get_running_loop():
                    _hand_over(waiter.future)
                    return
            except RuntimeError:  # no loop runs here
                pass
            try:
                waiter.loop.call_soon_threadsafe(_hand_over, waiter.future)
                return
            except RuntimeError:  # its loop has closed: nobody waits there any more
                continue

    def close(self, error: Callable[[], BaseException]) -> None:
        """Every call waiting ends with ERROR()."""
        with self.lock:
            waiting = list(self.waiting)
            self.waiting.clear()
        for waiter in waiting:
            try:
                waiter.loop.call_soon_threadsafe(_fail, waiter.future, error())
            except RuntimeError:
                pass


_lines: "weakref.WeakSet[_Line]" = weakref.WeakSet()


class Module:
    """:class:`korvel.Module` for asyncio: the same arguments, every call a coroutine, each
    taking ``timeout=`` as korvel.Module's do. Calls made on one Module at once, from several
    tasks, wait in line and run one after the other in the order they were made; cancelling
    one still waiting takes it out of the line and leaves the call under way alone."""

    def __init__(self, host: str, port: int = 502, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0,
                 observer: Optional[Callable[[bool, bytes], None]] = None,
                 collect_timeout: float = 3.0) -> None:
        self._module = korvel.Module(host, port, connect_timeout, answer_timeout, observer,
                                     collect_timeout)
        self.host, self.port = host, port
        self._line = _Line()

    def __repr__(self) -> str:
        return f"korvel.aio.Module({self.host!r}, {self.port})"

    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError("a korvel.aio.Module cannot be copied or pickled")

    def close(self) -> None:
        """Frees the Module at once, without blocking the loop: its call under way and those
        waiting in line end as a cancel does (each task raises :class:`korvel.Cancelled`), and
        the handle goes once the library has returned it. The other Modules' calls go on."""
        if self._module._handle is not None:
            self._module._handle.close(wait=False)
        self._line.close(self._cancelled)

    def _cancelled(self) -> korvel.Cancelled:
        return korvel.Cancelled(korvel.ECANCELED, host=self.host, port=self.port)

    async def __aenter__(self) -> "Module":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def cancel(self) -> bool:
        """Ends the call under way, not those waiting in line; True when one was under way."""
        return self._module.cancel()

    def set_timeouts(self, connect_timeout: Optional[float] = None,
                     answer_timeout: Optional[float] = None,
                     collect_timeout: Optional[float] = None) -> None:
        self._module.set_timeouts(connect_timeout, answer_timeout, collect_timeout)

    async def _wait(self) -> None:
        await self._line.wait()
        life = self._module._handle
        if life is not None and life.closing:
            # Given the line as close() came: it ends as the others waiting did.
            self._line.leave()
            raise self._cancelled()

    async def _run(self, method: Callable[..., _T], *args: Any, **kwargs: Any) -> _T:
        if not self._line.take(asyncio.get_running_loop()):
            await self._wait()
        try:
            result: _T = await _call(functools.partial(method, *args, **kwargs),
                                     self._module.cancel)
            return result
        finally:
            self._line.leave()

    async def _one(self, add: Callable[..., int], args: Tuple[Any, ...],
                   limits: Optional[Tuple[int, int, int]]) -> None:
        if not self._line.take(asyncio.get_running_loop()):
            await self._wait()
        try:
            await self._batched(add, args, limits)
        finally:
            self._line.leave()

    async def _batched(self, add: Callable[..., int], args: Tuple[Any, ...],
                       limits: Optional[Tuple[int, int, int]]) -> Any:
        # With the Module's line held.
        life = self._module._handle
        if life is None or life.closing:
            raise korvel.InvalidInput(korvel.EINPUT, "the Module is closed")
        loop = asyncio.get_running_loop()
        call = _Call(self, add, args, None, limits, loop.create_future())
        turn = _turn(loop)
        turn.add(call)
        try:
            return await call.future
        except asyncio.CancelledError:
            if not call.added:
                # Still waiting for its turn: it never reaches the library.
                turn.remove(call)
                raise
            if call.over:
                raise
            # The task was cancelled while the library ran the call: cancel it there and wait
            # for it to end, so that the Module is free once the task is. The cancel may come
            # before the batch has begun the call: repeat it until the call ends.
            call.ended = loop.create_future()
            await _ended(call.ended, self._module.cancel)
            raise

    async def read(self, start: int, count: int = 1, *,
                   timeout: korvel.Timeout = None) -> List[int]:
        start, count = korvel._int(start, "start"), korvel._int(count, "count")
        limits = self._module._limits_for(timeout)
        # The library refuses a count past the table before it touches the buffer.
        buffer = (ctypes.c_uint16 * min(max(count, 1), 256))()
        await self._one(_lib.korvel_batch_read, (start, count, buffer), limits)
        return list(buffer[:count])

    async def write(self, start: int, values: korvel.Values, *,
                    timeout: korvel.Timeout = None) -> None:
        start = korvel._int(start, "start")
        values = korvel._values(values)
        limits = self._module._limits_for(timeout)
        buffer = (ctypes.c_uint16 * max(len(values), 1))(*values)
        await self._one(_lib.korvel_batch_write, (start, len(values), buffer), limits)

    async def text(self, text: str, *, timeout: korvel.Timeout = None) -> None:
        encoded = korvel._chars(text, "the text")
        await self._one(_lib.korvel_batch_write_text, (encoded,),
                        self._module._limits_for(timeout))

    async def restart(self, *, timeout: korvel.Timeout = None) -> None:
        await self._one(_lib.korvel_batch_restart, (), self._module._limits_for(timeout))

    async def backup(self, path: "korvel._Path", *, timeout: korvel.Timeout = None) -> None:
        encoded = korvel._path(path)
        await self._run(self._module._run, _lib.korvel_backup, encoded,
                        limits=self._module._limits_for(timeout), alone=False)

    async def restore(self, path: "korvel._Path", include_network: bool = False, *,
                      timeout: korvel.Timeout = None) -> None:
        encoded = korvel._path(path)
        flags = korvel._INCLUDE_NETWORK if include_network else 0
        await self._run(self._module._run, _lib.korvel_restore, encoded, flags,
                        limits=self._module._limits_for(timeout), alone=False)

    async def get(self, name: str, *, timeout: korvel.Timeout = None) -> Any:
        register = korvel._register(name)
        return korvel._decode(register, await self.read(register.number, register.size,
                                                        timeout=timeout))

    async def set(self, *, timeout: korvel.Timeout = None, **values: Any) -> None:
        # Every value checked before anything is sent, then one write each in order, as
        # korvel.Module.set does, all in one turn of the line: no other task's call between.
        limits = self._module._limits_for(timeout)
        writes = korvel._writes(values)
        if not self._line.take(asyncio.get_running_loop()):
            await self._wait()
        try:
            for register, encoded in writes:
                if isinstance(encoded, bytes):
                    await self._batched(_lib.korvel_batch_write_text, (encoded,), limits)
                else:
                    buffer = (ctypes.c_uint16 * len(encoded))(*encoded)
                    await self._batched(_lib.korvel_batch_write,
                                        (register.number, len(encoded), buffer), limits)
        finally:
            self._line.leave()


class Fleet:
    """:class:`korvel.Fleet` for asyncio. Calls made on one Fleet at once wait in line, as
    :class:`Module`'s do."""

    def __init__(self, port: int = 502, jobs: int = 512, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0, collect_timeout: float = 3.0) -> None:
        self._fleet = korvel.Fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout)
        self._line = _Line()

    def close(self) -> None:
        """As :meth:`Module.close`: never blocks the loop; a call under way, or waiting in
        line, ends as cancelled."""
        if self._fleet._handle is not None:
            self._fleet._handle.close(wait=False)
        self._line.close(lambda: korvel.Cancelled(korvel.ECANCELED))

    async def __aenter__(self) -> "Fleet":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"korvel.aio.Fleet(port={self._fleet.port}, jobs={self._fleet.jobs})"

    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError("a korvel.aio.Fleet cannot be copied or pickled")

    def cancel(self) -> bool:
        return self._fleet.cancel()

    async def _run(self, method: Callable[..., _T], *args: Any,
                   timeout: korvel.Timeout) -> _T:
        if timeout is not None:
            korvel._call_limits(timeout, self._fleet._timeouts)  # refused before it waits
        if not self._line.take(asyncio.get_running_loop()):
            await self._line.wait()
            life = self._fleet._handle
            if life is not None and life.closing:
                self._line.leave()
                raise korvel.Cancelled(korvel.ECANCELED)
        try:
            result: _T = await _call(functools.partial(method, *args, timeout=timeout),
                                     self._fleet.cancel)
            return result
        finally:
            self._line.leave()

    async def read(self, hosts: korvel.Hosts, start: int, count: int = 1, *,
                   timeout: korvel.Timeout = None) -> korvel.FleetResult[List[int]]:
        return await self._run(self._fleet.read, hosts, start, count, timeout=timeout)

    async def write(self, hosts: korvel.Hosts, start: int, values: korvel.Values, *,
                    timeout: korvel.Timeout = None) -> korvel.FleetResult[None]:
        return await self._run(self._fleet.write, hosts, start, values, timeout=timeout)

    async def text(self, hosts: korvel.Hosts, text: str, *,
                   timeout: korvel.Timeout = None) -> korvel.FleetResult[None]:
        return await self._run(self._fleet.text, hosts, text, timeout=timeout)

    async def restart(self, hosts: korvel.Hosts, *,
                      timeout: korvel.Timeout = None) -> korvel.FleetResult[None]:
        return await self._run(self._fleet.restart, hosts, timeout=timeout)


async def _once(call: "Callable[[Fleet], Awaitable[_T]]", port: int, jobs: int,
                limits: Tuple[float, float, float]) -> _T:
    async with Fleet(port, jobs, *limits) as fleet:
        return await call(fleet)


async def read_many(hosts: korvel.Hosts, start: int, count: int = 1, port: int = 502,
                    jobs: int = 512, connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                    collect_timeout: float = 3.0, *,
                    timeout: korvel.Timeout = None) -> korvel.FleetResult[List[int]]:
    return await _once(lambda f: f.read(hosts, start, count, timeout=timeout), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


async def write_many(hosts: korvel.Hosts, start: int, values: korvel.Values,
                     port: int = 502, jobs: int = 512, connect_timeout: float = 3.0,
                     answer_timeout: float = 30.0, collect_timeout: float = 3.0, *,
                     timeout: korvel.Timeout = None) -> korvel.FleetResult[None]:
    return await _once(lambda f: f.write(hosts, start, values, timeout=timeout), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


async def write_text_many(hosts: korvel.Hosts, text: str, port: int = 502, jobs: int = 512,
                          connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                          collect_timeout: float = 3.0, *,
                          timeout: korvel.Timeout = None) -> korvel.FleetResult[None]:
    return await _once(lambda f: f.text(hosts, text, timeout=timeout), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


async def restart_many(hosts: korvel.Hosts, port: int = 502, jobs: int = 512,
                       connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                       collect_timeout: float = 3.0, *,
                       timeout: korvel.Timeout = None) -> korvel.FleetResult[None]:
    return await _once(lambda f: f.restart(hosts, timeout=timeout), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


def _after_fork_in_child() -> None:
    # The pool's threads, and the loops' batches they ran, stayed in the parent: a pool that
    # believes it has threads would never run the child's calls.
    global _pool, _busy, _busy_lock, _last_turn
    _pool = None
    _busy = 0
    _busy_lock = threading.Lock()
    _turns.clear()
    _last_turn = None
    for line in list(_lines):  # one thread now: nobody changes it meanwhile
        line._forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
