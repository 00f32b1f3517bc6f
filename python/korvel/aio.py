"""korvel for asyncio: every call of :mod:`korvel` as a coroutine.

Each call runs the library's blocking call on a thread of this module's own pool, so the event
loop goes on meanwhile. Cancelling the task (``task.cancel()``, ``asyncio.wait_for``'s limit)
cancels the call in the library, so nothing more is sent, and the task ends once the call has::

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
import concurrent.futures
import functools
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

import korvel

__all__ = ["Module", "Fleet", "read_many", "write_many", "write_text_many", "restart_many"]

# Each call holds a thread for as long as its module takes; a few hundred keep a fleet of single
# Modules moving while some of them are silent.
_POOL_SIZE = 256
_pool: Optional[concurrent.futures.ThreadPoolExecutor] = None


def _executor() -> concurrent.futures.ThreadPoolExecutor:
    global _pool
    if _pool is None:
        _pool = concurrent.futures.ThreadPoolExecutor(_POOL_SIZE, thread_name_prefix="korvel-aio")
    return _pool


async def _call(function: Callable[[], Any], cancel: Callable[[], Any]) -> Any:
    """FUNCTION on the pool; a cancelled task cancels it and waits for it to end, so that a
    handle is never freed or reused under a call still running."""
    future = asyncio.get_running_loop().run_in_executor(_executor(), function)
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        # The cancel may come before the call has begun on its thread: repeat it until it ends.
        while not future.done():
            cancel()
            await asyncio.wait([future], timeout=0.01)
        if not future.cancelled():
            future.exception()  # retrieved: korvel.Cancelled is what a cancel leads to
        raise


class Module:
    """:class:`korvel.Module` for asyncio: the same arguments, every call a coroutine. One
    call at a time per Module, as korvel.Module (:class:`korvel.Busy` otherwise)."""

    def __init__(self, host: str, port: int = 502, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0,
                 observer: Optional[Callable[[bool, bytes], None]] = None,
                 collect_timeout: float = 3.0) -> None:
        self._module = korvel.Module(host, port, connect_timeout, answer_timeout, observer,
                                     collect_timeout)
        self.host, self.port = host, port

    def __repr__(self) -> str:
        return f"korvel.aio.Module({self.host!r}, {self.port})"

    def __reduce_ex__(self, protocol: object) -> object:
        raise TypeError("a korvel.aio.Module cannot be copied or pickled")

    def close(self) -> None:
        self._module.close()

    async def __aenter__(self) -> "Module":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def cancel(self) -> bool:
        return self._module.cancel()

    def set_timeouts(self, connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                     collect_timeout: float = 3.0) -> None:
        self._module.set_timeouts(connect_timeout, answer_timeout, collect_timeout)

    async def _run(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        return await _call(functools.partial(method, *args, **kwargs), self._module.cancel)

    async def read(self, start: int, count: int = 1) -> List[int]:
        return await self._run(self._module.read, start, count)

    async def write(self, start: int, values: Union[int, Sequence[int]]) -> None:
        return await self._run(self._module.write, start, values)

    async def text(self, text: str) -> None:
        return await self._run(self._module.text, text)

    async def restart(self) -> None:
        return await self._run(self._module.restart)

    async def backup(self, path: Union[str, os.PathLike]) -> None:
        return await self._run(self._module.backup, path)

    async def restore(self, path: Union[str, os.PathLike], include_network: bool = False) -> None:
        return await self._run(self._module.restore, path, include_network)

    async def get(self, name: str) -> Any:
        return await self._run(self._module.get, name)

    async def set(self, **values: Any) -> None:
        return await self._run(self._module.set, **values)


class Fleet:
    """:class:`korvel.Fleet` for asyncio."""

    def __init__(self, port: int = 502, jobs: int = 512, connect_timeout: float = 3.0,
                 answer_timeout: float = 30.0, collect_timeout: float = 3.0) -> None:
        self._fleet = korvel.Fleet(port, jobs, connect_timeout, answer_timeout, collect_timeout)

    def close(self) -> None:
        self._fleet.close()

    def cancel(self) -> bool:
        return self._fleet.cancel()

    async def _run(self, method: Callable[..., Any], *args: Any) -> Any:
        return await _call(functools.partial(method, *args), self._fleet.cancel)

    async def read(self, hosts: Sequence[str], start: int, count: int = 1) -> Dict[str, Any]:
        return await self._run(self._fleet.read, hosts, start, count)

    async def write(self, hosts: Sequence[str], start: int,
                    values: Union[int, Sequence[int]]) -> Dict[str, Any]:
        return await self._run(self._fleet.write, hosts, start, values)

    async def text(self, hosts: Sequence[str], text: str) -> Dict[str, Any]:
        return await self._run(self._fleet.text, hosts, text)

    async def restart(self, hosts: Sequence[str]) -> Dict[str, Any]:
        return await self._run(self._fleet.restart, hosts)


async def _once(call: Callable[[Fleet], Any], port: int, jobs: int, limits: Any) -> Any:
    fleet = Fleet(port, jobs, *limits)
    try:
        return await call(fleet)
    finally:
        fleet.close()


async def read_many(hosts: Sequence[str], start: int, count: int = 1, port: int = 502,
                    jobs: int = 512, connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                    collect_timeout: float = 3.0) -> Dict[str, Any]:
    return await _once(lambda f: f.read(hosts, start, count), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


async def write_many(hosts: Sequence[str], start: int, values: Union[int, Sequence[int]],
                     port: int = 502, jobs: int = 512, connect_timeout: float = 3.0,
                     answer_timeout: float = 30.0,
                     collect_timeout: float = 3.0) -> Dict[str, Any]:
    return await _once(lambda f: f.write(hosts, start, values), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


async def write_text_many(hosts: Sequence[str], text: str, port: int = 502, jobs: int = 512,
                          connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                          collect_timeout: float = 3.0) -> Dict[str, Any]:
    return await _once(lambda f: f.text(hosts, text), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))


async def restart_many(hosts: Sequence[str], port: int = 502, jobs: int = 512,
                       connect_timeout: float = 3.0, answer_timeout: float = 30.0,
                       collect_timeout: float = 3.0) -> Dict[str, Any]:
    return await _once(lambda f: f.restart(hosts), port, jobs,
                       (connect_timeout, answer_timeout, collect_timeout))
