"""The Python module against korvel-sim processes on loopback: values, every exception with its
detail, limits and cancel (Ctrl+C included), the fleet calls over fleets with faulty modules,
registers by name and the asyncio layer."""

import asyncio
import copy
import ctypes.util
import errno
import gc
import ipaddress
import json
import logging
import os
import pickle
import re
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import weakref
from typing import Any, List

import korvel
import korvel.aio

SIM = os.environ["KORVEL_SIM"]
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                      "korvel.h")


class Simulator:
    """korvel-sim on a free port, ended with the test."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([SIM, "--port", "0", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.first = self.process.stdout.readline()
        match = re.search(r"port (\d+)|:(\d+) ", self.first)
        if not match:
            self.stop()
            raise RuntimeError(f"korvel-sim did not start: {self.first!r}")
        self.port = int(match.group(1) or match.group(2))
        self.lines = [self.first]
        if "addresses" in self.first and "--fault" in args:
            self.lines.append(self.process.stdout.readline())

    def stop(self) -> None:
        self.process.terminate()
        self.process.communicate(timeout=30)


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.sim = Simulator("--host", "127.0.0.1", "--quiet")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.sim.stop()

    def module(self, **kwargs) -> korvel.Module:
        return korvel.Module("127.0.0.1", self.sim.port, **kwargs)

    def test_values_written_are_read_back(self) -> None:
        m = self.module()
        self.assertEqual(m.read(23, 1), [101])
        m.write(37, 40)
        m.write(2, [1, 2, 3])
        self.assertEqual(m.read(37), [40])
        self.assertEqual(m.read(2, 3), [1, 2, 3])
        m.text("Zażółć gęślą")
        regs = m.read(54, 13)
        self.assertEqual(regs[0], 12)
        self.assertEqual("".join(map(chr, regs[1:])), "Zażółć gęślą")
        m.restart()
        self.assertEqual(m.read(0, 2), [0, 0])
        self.assertRegex(korvel.version(), r"^\d+\.\d+\.\d+")

    def test_observer_sees_frames_and_answers(self) -> None:
        seen = []
        m = self.module(observer=lambda sent, frame: seen.append((sent, frame)))
        m.write(37, 40)
        self.assertEqual(seen[0], (True, bytes([6, 0, 37, 0, 40])))
        self.assertFalse(seen[1][0])
        self.assertEqual(seen[1][1][0], 6)

    def test_backup_and_restore(self) -> None:
        m = self.module()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "hall.json")
            m.write(37, 80)
            m.backup(path)
            m.write(37, 10)
            m.restore(path, include_network=False)
            self.assertEqual(m.read(37), [80])
            with self.assertRaises(korvel.OutputFailed) as caught:
                m.backup(os.path.join(folder, "missing", "hall.json"))
            self.assertEqual(caught.exception.code, -7)
            with open(path, "w") as damaged:
                damaged.write('{"format": "korvel-settings", "version": 1, "registers": [')
            with self.assertRaises(korvel.InvalidInput):
                m.restore(path)

    def test_refused_input_raises_invalid_input(self) -> None:
        frames = []
        m = self.module(observer=lambda sent, frame: frames.append(frame))
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: os.rmdir(folder))
        refusals = [
            lambda: m.read(250, 10),
            lambda: m.read(0, 0),
            lambda: korvel.read_many(["127.0.0.1"], 23, 0, port=self.sim.port),
            lambda: m.read(-1, 1),
            lambda: m.write(37, 70000),
            lambda: m.write(255, [1, 2]),
            lambda: m.write(37, []),
            lambda: m.text("x" * 101),
            lambda: m.text("\ud800"),
            lambda: korvel.Module("127.1", 502),
            lambda: korvel.Module("127.0.0.1", 0),
            lambda: korvel.Module("127.0.0.1", 502, answer_timeout=0),
            lambda: korvel.read_many(["127.0.0.1", "0x7f.0.0.1"], 0, 1, port=self.sim.port),
            lambda: korvel.read_many(["127.0.0.1"], 0, 1, port=self.sim.port, jobs=0),
            # Past a C int: not cut to the low 32 bits, which would name register 37 or the
            # simulator's port; not a buffer of a trillion registers either.
            lambda: m.write(2**32 + 37, 1),
            lambda: m.read(2**32 + 23, 1),
            lambda: m.read(0, 10**12),
            lambda: korvel.Module("127.0.0.1", 2**32 + self.sim.port),
            lambda: korvel.read_many(["127.0.0.1"], 23, 1, port=2**32 + self.sim.port),
            lambda: korvel.read_many(["127.0.0.1"], 0, 10**12, port=self.sim.port),
            # A bool or a float is not an int; True would be port 1 or one register.
            lambda: korvel.Module("127.0.0.1", True),
            lambda: m.read(23, True),
            lambda: m.write(37, [True]),
            lambda: m.read(23.0, 1),
            lambda: korvel.Module("127.0.0.1", 502, connect_timeout=float("nan")),
            # Up to a NUL, ctypes would pass the rest of the string to the library.
            lambda: m.text("ab\0cd"),
            lambda: m.backup(os.path.join(folder, "hall.json\0x")),
            lambda: m.restore(os.path.join(folder, "hall.json\0x")),
            lambda: korvel.Module("127.0.0.1\0x", self.sim.port),
            lambda: korvel.read_many(["127.0.0.1\0x"], 23, 1, port=self.sim.port),
            lambda: m.text(None),
        ]
        for i, refusal in enumerate(refusals):
            with self.subTest(refusal=i):
                with self.assertRaises(korvel.InvalidInput) as caught:
                    refusal()
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.code, -2)
        self.assertEqual(frames, [])
        self.assertEqual(os.listdir(folder), [])

    def test_refusals_say_which_input_and_why(self) -> None:
        m = self.module()
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: shutil.rmtree(folder))
        damaged = os.path.join(folder, "damaged.json")
        with open(damaged, "w") as file:
            file.write('{"format": "korvel-settings", "registers": [')
        missing = os.path.join(folder, "missing.json")
        cases = [
            (lambda: m.read(256), r"start 256 and count 1 reach past the table: start 0\.\.255"),
            (lambda: m.read(0, 0), r"count 0 is outside 1\.\.255"),
            (lambda: m.text("x" * 101), r"the text has 101 UTF-16 code units; the display holds "
                                        r"at most 100"),
            (lambda: m.restore(missing), rf"cannot read settings file '{re.escape(missing)}': "
                                         r"No such file"),
            (lambda: m.restore(damaged), rf"settings file '{re.escape(damaged)}': .*JSON"),
            (lambda: m.backup(""), r"the path is empty"),
            (lambda: korvel.read_many(["127.0.0.1", "0x7f.0.0.1"], 0, port=self.sim.port),
             r"host 1: .*'0x7f\.0\.0\.1'"),
            (lambda: asyncio.run(korvel.aio.Module("127.0.0.1", self.sim.port).read(250, 10)),
             r"start 250 and count 10 reach past the table"),
            (lambda: asyncio.run(korvel.aio.Module("127.0.0.1", self.sim.port).text("y" * 101)),
             r"the text has 101 UTF-16 code units"),
        ]
        for i, (call, why) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(korvel.InvalidInput) as caught:
                    call()
                self.assertRegex(str(caught.exception), why)
                self.assertEqual(caught.exception.kind, "refused-input")

    def test_wrong_types_raise_type_error(self) -> None:
        frames = []
        m = self.module(observer=lambda sent, frame: frames.append(frame))
        # bytes and str are sequences too, of 8-bit values or of characters.
        for values in (b"\x05", bytearray(b"\x05\x06"), memoryview(b"\x05"), "5"):
            with self.subTest(values=values):
                with self.assertRaises(TypeError):
                    m.write(37, values)
        self.assertEqual(frames, [])

    def test_module_is_neither_copied_nor_pickled(self) -> None:
        m = self.module()
        for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
            with self.subTest(duplicate=duplicate.__name__):
                with self.assertRaises(TypeError):
                    duplicate(m)
        self.assertEqual(m.read(23), [101])

    def test_missing_library_is_an_import_error_naming_the_variable(self) -> None:
        env = dict(os.environ, KORVEL_LIBRARY=os.path.join(tempfile.gettempdir(), "no-korvel.so"))
        probe = "try:\n import korvel\nexcept ImportError as e:\n print('refused:', e)"
        run = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                             timeout=60)
        self.assertRegex(run.stdout, r"^refused: .*KORVEL_LIBRARY", run.stderr)


class ConventionsTest(unittest.TestCase):
    """The module behaves as Python's own and its well-known libraries do."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.sim = Simulator("--host", "127.0.0.1", "--quiet")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.sim.stop()

    def test_wrong_types_are_type_errors(self) -> None:
        frames: List[bytes] = []
        m = korvel.Module("127.0.0.1", self.sim.port, observer=lambda s, f: frames.append(f))
        calls = [
            lambda: m.read(None),  # type: ignore[arg-type]
            lambda: m.read("1"),  # type: ignore[arg-type]
            lambda: m.text(b"abc"),  # type: ignore[arg-type]
            lambda: m.text(None),  # type: ignore[arg-type]
            lambda: m.write(37, None),  # type: ignore[arg-type]
            # No order to write in: list() of either would be its keys.
            lambda: m.write(37, {1: 2}),  # type: ignore[arg-type]
            lambda: m.write(37, {5}),  # type: ignore[arg-type]
            lambda: m.write(37, [5.0]),  # type: ignore[list-item]
            lambda: korvel.read_many([b"127.0.0.1"], 0, port=self.sim.port),  # type: ignore[list-item]
            lambda: korvel.Module("127.0.0.1", self.sim.port, answer_timeout="3"),  # type: ignore[arg-type]
        ]
        for i, call in enumerate(calls):
            with self.subTest(call=i):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIsInstance(caught.exception, korvel.InvalidType)
        self.assertEqual(frames, [])

    def test_exceptions_as_integrators_make_and_catch_them(self) -> None:
        made = korvel.InvalidInput("bad")
        self.assertEqual((str(made), made.code, made.kind), ("bad", -2, "refused-input"))
        self.assertIsInstance(made, ValueError)
        self.assertEqual(korvel.NoConnection("down").code, korvel.ENOCONN)
        self.assertEqual(korvel.Cancelled().kind, "abandoned")
        coded = korvel.Error(korvel.ENOANSWER, "late", host="127.0.0.1", port=502)
        self.assertEqual((coded.code, str(coded)), (-4, "127.0.0.1:502: late"))
        self.assertEqual(pickle.loads(pickle.dumps(made)).code, -2)

        # OSError's errno, as the system's own exceptions carry it.
        gone = Simulator("--host", "127.0.0.1", "--quiet")
        gone.stop()
        with self.assertRaises(korvel.NoConnection) as caught:
            korvel.Module("127.0.0.1", gone.port).read(0)
        self.assertEqual(caught.exception.errno, errno.ECONNREFUSED)

        # A connect that gets no answer (a listener whose queue is full drops the SYN) is a
        # TimeoutError too, as requests' ConnectTimeout is.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        for _ in range(4):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.setblocking(False)
            try:
                filler.connect(listener.getsockname())
            except BlockingIOError:
                pass
        with self.assertRaises(TimeoutError) as timed_out:
            korvel.Module("127.0.0.1", listener.getsockname()[1], connect_timeout=0.3).read(0)
        self.assertIsInstance(timed_out.exception, korvel.ConnectTimeout)
        self.assertIsInstance(timed_out.exception, korvel.NoConnection)
        self.assertEqual((timed_out.exception.kind, timed_out.exception.errno),
                         ("connect-timeout", errno.ETIMEDOUT))

    def test_fleets_like_every_other_object(self) -> None:
        self.assertEqual(repr(korvel.Fleet(5020, jobs=8)), "korvel.Fleet(port=5020, jobs=8)")

        async def scenario() -> None:
            async with korvel.aio.Fleet(self.sim.port) as fleet:
                self.assertEqual(repr(fleet), f"korvel.aio.Fleet(port={self.sim.port}, jobs=512)")
                for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
                    with self.assertRaises(TypeError):
                        duplicate(fleet)
                self.assertEqual(await fleet.read(["127.0.0.1"], 23), {"127.0.0.1": [101]})
            with self.assertRaisesRegex(korvel.InvalidInput, "closed"):
                await fleet.read(["127.0.0.1"], 23)

        asyncio.run(scenario())

    def test_a_library_without_the_functions_is_an_import_error(self) -> None:
        libc = ctypes.util.find_library("c")
        self.assertTrue(libc)
        probe = "try:\n import korvel\nexcept ImportError as e:\n print('refused:', e)"
        run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                             env=dict(os.environ, KORVEL_LIBRARY=str(libc)), timeout=60)
        self.assertRegex(run.stdout, r"^refused: .*no korvel_new.*KORVEL_LIBRARY", run.stderr)

    def test_names_give_their_one_type(self) -> None:
        m = korvel.Module("127.0.0.1", self.sim.port)
        m.write(24, [300, 1, 2, 3])
        with self.assertRaisesRegex(korvel.BadAnswer, "not an IPv4 address"):
            m.get("ip")
        m.write(24, [127, 0, 10, 50])
        self.assertEqual(m.get("ip"), ipaddress.IPv4Address("127.0.10.50"))
        # Half of a character: shown as U+FFFD, so that print() does not fail on it later.
        m.write(54, [2, 0xD800, ord("A")])
        self.assertEqual(m.get("text"), "\ufffdA")
        m.get("text").encode("utf-8")


class FaultTest(unittest.TestCase):
    """Each failure of a module as its own exception, with its detail."""

    CASES = [
        # fault, exception, kind, exception code
        ("exception", korvel.BadAnswer, "error-answer", 4),
        ("wrong-function", korvel.BadAnswer, "wrong-function", None),
        ("short", korvel.BadAnswer, "incomplete-answer", None),
        ("close", korvel.NothingReceived, "closed", None),
        ("reset", korvel.NothingReceived, "reset", None),
        ("silent", korvel.NothingReceived, "silent", None),
    ]

    def test_each_fault_raises_its_exception(self) -> None:
        for fault, error, kind, exception_code in self.CASES:
            with self.subTest(fault=fault):
                sim = Simulator("--host", "127.0.0.1", "--quiet", "--fault", fault)
                try:
                    m = korvel.Module("127.0.0.1", sim.port, answer_timeout=0.3)
                    with self.assertRaises(error) as caught:
                        m.read(0, 10)
                    e = caught.exception
                    self.assertIsInstance(e, korvel.Error)
                    self.assertEqual((e.host, e.port, e.kind, e.exception_code),
                                     ("127.0.0.1", sim.port, kind, exception_code))
                    self.assertIn(f"127.0.0.1:{sim.port}", str(e))
                    if error is korvel.NothingReceived:
                        self.assertIsInstance(e, TimeoutError)
                    # A backup fails the way its read does: the same kind, and no answer's
                    # bytes in its text.
                    with tempfile.TemporaryDirectory() as folder:
                        with self.assertRaises(error) as caught:
                            m.backup(os.path.join(folder, "hall.json"))
                    self.assertEqual((caught.exception.kind, caught.exception.exception_code),
                                     (kind, exception_code))
                    self.assertLess(len(str(caught.exception)), 200)
                    # read_many's result for the module says the same.
                    got = korvel.read_many(["127.0.0.1"], 0, 10, port=sim.port,
                                           answer_timeout=0.3)["127.0.0.1"]
                    self.assertIsInstance(got, error)
                    self.assertEqual((got.host, got.port, got.kind, got.exception_code),
                                     ("127.0.0.1", sim.port, kind, exception_code))
                finally:
                    sim.stop()

    def test_no_connection(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        port = sim.port
        sim.stop()
        with self.assertRaises(korvel.NoConnection) as caught:
            korvel.Module("127.0.0.1", port).restart()
        e = caught.exception
        self.assertEqual((e.code, e.kind), (-3, "connect-refused"))
        self.assertIsInstance(e, ConnectionError)
        self.assertTrue(e.system_message)
        with self.assertRaises(korvel.InvalidInput):
            korvel.Module("no..such..host", 502)

    def test_refused_input_after_a_failure_says_its_own(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        port = sim.port
        sim.stop()
        m = korvel.Module("127.0.0.1", port)
        for refused in (lambda: m.read(300), lambda: m.backup(""), lambda: m.write(37, [])):
            with self.assertRaises(korvel.NoConnection):
                m.read(0)
            with self.assertRaises(korvel.InvalidInput) as caught:
                refused()
            self.assertEqual((caught.exception.kind, caught.exception.system_message),
                             ("refused-input", ""))
            self.assertNotIn("refused (", str(caught.exception).lower())

    def test_collect_limit(self) -> None:
        # The second half of the answer comes 1.5 s after the first.
        sim = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "pieces", "--pause", "1500")
        try:
            m = korvel.Module("127.0.0.1", sim.port, collect_timeout=0.1)
            with self.assertRaises(korvel.BadAnswer) as caught:
                m.read(0, 10)
            self.assertEqual(caught.exception.kind, "collect-timeout")
            with tempfile.TemporaryDirectory() as folder:
                with self.assertRaises(korvel.BadAnswer) as caught:
                    m.backup(os.path.join(folder, "hall.json"))
            self.assertEqual(caught.exception.kind, "collect-timeout")
            self.assertLess(len(str(caught.exception)), 200)
            m.set_timeouts(collect_timeout=3.0)
            self.assertEqual(len(m.read(0, 10)), 10)
        finally:
            sim.stop()


class CodesTest(unittest.TestCase):
    def test_constants_are_the_headers(self) -> None:
        with open(HEADER, encoding="utf-8") as header:
            defined = dict(re.findall(r"#define KORVEL_(E[A-Z]+|OK)\s+\(?(-?\d+)\)?",
                                      header.read()))
        self.assertIn("ENOSOCKETS", defined)
        for name, value in defined.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(korvel, name), int(value))
        # Every result a call returns has its exception class.
        for name in ("EINPUT", "ENOCONN", "ENOANSWER", "EANSWER", "EVERIFY", "EOUTPUT",
                     "EINTERNAL", "EBUSY", "ECANCELED"):
            error = korvel._error(getattr(korvel, name))
            self.assertIsNot(type(error), korvel.Error, name)


class CancelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.sim = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.sim.stop()

    def test_cancel_from_another_thread_and_busy(self) -> None:
        sent = threading.Event()
        m = korvel.Module("127.0.0.1", self.sim.port, observer=lambda s, f: sent.set())
        outcome = []

        def read() -> None:
            try:
                outcome.append(m.read(0, 10))
            except korvel.Error as error:
                outcome.append(error)

        thread = threading.Thread(target=read)
        thread.start()
        self.assertTrue(sent.wait(20))
        with self.assertRaises(korvel.Busy):
            m.read(23)
        self.assertTrue(m.cancel())
        thread.join(20)
        self.assertIsInstance(outcome[0], korvel.Cancelled)
        self.assertFalse(m.cancel())

    def test_ctrl_c_ends_a_call(self) -> None:
        program = (
            "import sys, time, korvel\n"
            f"m = korvel.Module('127.0.0.1', {self.sim.port},\n"
            "                  observer=lambda s, f: print('sent', flush=True))\n"
            "begun = time.monotonic()\n"
            "try:\n"
            "    m.read(0, 10)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', round(time.monotonic() - begun, 1), flush=True)\n")
        child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE,
                                 text=True)
        try:
            self.assertEqual(child.stdout.readline(), "sent\n")
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline()
            self.assertEqual(child.wait(30), 0)
        finally:
            child.kill()
            child.communicate()
        # Within the 30 s answer limit by far.
        self.assertRegex(line, r"^interrupted ")
        self.assertLess(float(line.split()[1]), 10)

    def test_set_timeouts_keeps_the_limits_not_given(self) -> None:
        for m in (korvel.Module("127.0.0.1", self.sim.port, answer_timeout=0.3),
                  korvel.aio.Module("127.0.0.1", self.sim.port, answer_timeout=0.3)):
            m.set_timeouts(connect_timeout=2)
            begun = time.monotonic()
            with self.assertRaises(korvel.NothingReceived):
                if isinstance(m, korvel.Module):
                    m.read(0)
                else:
                    asyncio.run(m.read(0))
            self.assertLess(time.monotonic() - begun, 20)  # not the 30 s the default gives

    def test_ctrl_c_in_asyncio_with_calls_in_flight(self) -> None:
        program = (
            "import asyncio, korvel.aio\n"
            "async def main():\n"
            "    loop = asyncio.get_running_loop()\n"
            "    sent = asyncio.Event()\n"
            f"    ms = [korvel.aio.Module('127.0.0.1', {self.sim.port}, answer_timeout=120,\n"
            "          observer=lambda s, f: loop.call_soon_threadsafe(sent.set))\n"
            "          for _ in range(20)]\n"
            "    calls = [m.read(0) for m in ms] + [korvel.aio.read_many(\n"
            f"        ['127.0.0.1'] * 20, 0, port={self.sim.port}, answer_timeout=120)]\n"
            "    task = asyncio.gather(*calls)\n"
            "    await sent.wait()\n"
            "    print('sent', flush=True)\n"
            "    await task\n"
            "try:\n"
            "    asyncio.run(main())\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', flush=True)\n")
        child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, MALLOC_PERTURB_="165"))
        try:
            self.assertEqual(child.stdout.readline(), "sent\n")
            begun = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            child.communicate()
        self.assertEqual((child.returncode, out), (0, "interrupted\n"), err[-2000:])
        self.assertLess(time.monotonic() - begun, 30)  # not the 120 s answer limit

    def test_fleet_cancel(self) -> None:
        fleet = korvel.Fleet(self.sim.port, jobs=1)
        outcome = []
        thread = threading.Thread(
            target=lambda: outcome.append(fleet.read(["127.0.0.1", "127.0.0.1"], 0)))
        thread.start()
        while not fleet.cancel():
            time.sleep(0.01)
        thread.join(20)
        self.assertEqual(list(outcome[0]), ["127.0.0.1"])
        self.assertIsInstance(outcome[0]["127.0.0.1"], korvel.Cancelled)


class ObserverTest(unittest.TestCase):
    def test_a_raising_observer_leaves_the_answer(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        try:
            def observer(sent: bool, frame: bytes) -> None:
                raise RuntimeError("observer fails")
            m = korvel.Module("127.0.0.1", sim.port, observer=observer)
            hook, sys.excepthook = sys.excepthook, lambda *args: None
            try:
                self.assertEqual(m.read(23), [101])
            finally:
                sys.excepthook = hook
        finally:
            sim.stop()


class NamesTest(unittest.TestCase):
    def test_get_and_set_by_name(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        try:
            m = korvel.Module("127.0.0.1", sim.port)
            self.assertEqual(m.get("version"), "1.01")
            self.assertEqual(m.get("text"), "KORVEL")
            m.set(brightness=5, ip="127.1.2.3", text="Hała")
            self.assertEqual(m.read(37), [5])
            self.assertEqual(m.get("brightness"), 5)
            self.assertEqual(m.get("ip"), ipaddress.IPv4Address("127.1.2.3"))
            self.assertEqual(m.read(24, 4), [127, 1, 2, 3])
            self.assertEqual(m.get("text"), "Hała")
            self.assertEqual(korvel.registers()["brightness"][:2], (37, 1))
            frames = []
            m2 = korvel.Module("127.0.0.1", sim.port,
                               observer=lambda s, f: frames.append(f))
            refusals = [
                (lambda: m2.get("brigthness"), korvel.InvalidInput),
                (lambda: m2.set(version="2.00"), korvel.InvalidInput),
                (lambda: m2.set(ip="10.1.2"), korvel.InvalidInput),
                (lambda: m2.set(brightness=70000), korvel.InvalidInput),
                (lambda: m2.set(brightness="5"), TypeError),
                (lambda: m2.set(ip=167837955), TypeError),
                # Checked whole before anything is sent.
                (lambda: m2.set(brightness=5, font=-1), korvel.InvalidInput),
            ]
            for i, (refusal, error) in enumerate(refusals):
                with self.subTest(refusal=i):
                    self.assertRaises(error, refusal)
            self.assertEqual(frames, [])
        finally:
            sim.stop()


class FleetTest(unittest.TestCase):
    def test_fleet_writes(self) -> None:
        sim = Simulator("--hosts", "127.0.1.1-127.0.1.20", "--quiet", "--fault", "exception",
                        "--faulty", "20", "--seed", "5")
        try:
            faulty = set(sim.lines[1].split(":", 1)[1].split())
            hosts = [f"127.0.1.{i}" for i in range(1, 21)] + ["127.0.2.1"]
            calls = [
                lambda: korvel.write_many(hosts, 2, [41, 42], port=sim.port, jobs=4),
                lambda: korvel.write_text_many(hosts, "Hała", port=sim.port),
                lambda: korvel.restart_many(hosts, port=sim.port),
            ]
            for i, call in enumerate(calls):
                with self.subTest(call=i):
                    result = call()
                    self.assertEqual(list(result), hosts)
                    for host in hosts[:-1]:
                        if host in faulty:
                            self.assertIsInstance(result[host], korvel.BadAnswer)
                            self.assertEqual(result[host].exception_code, 4)
                            self.assertEqual(result[host].host, host)
                        else:
                            self.assertIsNone(result[host], host)
                    self.assertIsInstance(result["127.0.2.1"], korvel.NoConnection)
            well = next(h for h in hosts[:-1] if h not in faulty)
            m = korvel.Module(well, sim.port)
            self.assertEqual(m.read(2, 2), [41, 42])
            self.assertEqual(m.get("text"), "Hała")
            with self.assertRaises(korvel.InvalidInput):
                korvel.write_many(hosts + ["127.0.0.1x"], 37, 1, port=sim.port)
            with self.assertRaises(TypeError):
                korvel.write_many(hosts, 37, b"\x05", port=sim.port)
        finally:
            sim.stop()


class OutOfSocketsTest(unittest.TestCase):
    def test_out_of_sockets_is_told_apart(self) -> None:
        # The open-files limit all but reached by the program's own files (the jobs are fitted
        # to the limit, so nothing else would run out): the modules that got no socket say so,
        # instead of passing for modules that do not answer. Off the main thread, which would
        # take two descriptors for Ctrl+C.
        sim = Simulator("--hosts", "127.0.1.1-127.0.1.120", "--quiet")
        program = (
            "import os, resource, threading, korvel\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
            "def run():\n"
            "    held = []\n"
            "    try:\n"
            "        while True:\n"
            "            held.append(os.open(os.devnull, os.O_RDONLY))\n"
            "    except OSError:\n"
            "        pass\n"
            "    for fd in held[:3]:\n"
            "        os.close(fd)\n"
            "    hosts = [f'127.0.1.{i}' for i in range(1, 121)]\n"
            f"    result = korvel.read_many(hosts, 23, port={sim.port}, jobs=120)\n"
            "    kinds = {r.kind if isinstance(r, korvel.Error) else 'ok' for r in result.values()}\n"
            "    print(' '.join(sorted(kinds)))\n"
            "thread = threading.Thread(target=run)\n"
            "thread.start()\n"
            "thread.join()\n")
        try:
            run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                                 timeout=120)
        finally:
            sim.stop()
        # How many get a socket depends on when the system releases the last one's.
        self.assertTrue(run.stdout.split(), run.stderr)
        self.assertLessEqual(set(run.stdout.split()), {"ok", "out-of-sockets"}, run.stderr)


class AsyncTest(unittest.TestCase):
    def test_calls_and_cancellation(self) -> None:
        good = Simulator("--host", "127.0.0.1", "--quiet")
        silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")

        async def scenario() -> None:
            m = korvel.aio.Module("127.0.0.1", good.port)
            self.assertEqual(await m.read(23), [101])
            await m.set(brightness=9)
            self.assertEqual(await m.get("brightness"), 9)
            reads = await asyncio.gather(*(m2.read(23) for m2 in
                                           [korvel.aio.Module("127.0.0.1", good.port)
                                            for _ in range(20)]))
            self.assertEqual(reads, [[101]] * 20)
            result = await korvel.aio.write_many(["127.0.0.1"], 37, 11, port=good.port)
            self.assertEqual(result, {"127.0.0.1": None})
            self.assertEqual(await korvel.aio.read_many(["127.0.0.1"], 37, port=good.port),
                             {"127.0.0.1": [11]})

            quiet = korvel.aio.Module("127.0.0.1", silent.port)
            begun = time.monotonic()
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(quiet.read(0, 10), 0.2)
            task = asyncio.ensure_future(quiet.read(0, 10))
            await asyncio.sleep(0.1)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            # Both ended long before the 30 s answer limit, and the Module is free again.
            self.assertLess(time.monotonic() - begun, 20)
            fleet = korvel.aio.Fleet(silent.port)
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(fleet.read(["127.0.0.1"] * 3, 0), 0.2)
            with self.assertRaises(korvel.NothingReceived):
                quiet.set_timeouts(answer_timeout=0.1)
                await quiet.read(0)

        try:
            asyncio.run(scenario())
        finally:
            good.stop()
            silent.stop()


class AsyncBatchTest(unittest.TestCase):
    """Module calls gathered in one loop turn run as one batch of the library's: each module
    still gets its own result or exception, and a cancel ends its own call only."""

    def test_gathered_calls_each_end_their_own_way(self) -> None:
        good = Simulator("--host", "127.0.0.1", "--quiet")
        refusing = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "exception")
        silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")
        gone = Simulator("--host", "127.0.0.1", "--quiet")
        gone.stop()
        threads = set()

        async def scenario() -> None:
            loop = asyncio.get_running_loop()
            sent_to_quiet = asyncio.Event()

            def watch_good(sent: bool, frame: bytes) -> None:
                if frame[0] == 3:
                    threads.add(threading.get_ident())

            def watch_quiet(sent: bool, frame: bytes) -> None:
                if sent:
                    loop.call_soon_threadsafe(sent_to_quiet.set)

            goods = [korvel.aio.Module("127.0.0.1", good.port, observer=watch_good)
                     for _ in range(5)]
            bad = korvel.aio.Module("127.0.0.1", refusing.port)
            short = korvel.aio.Module("127.0.0.1", silent.port, answer_timeout=0.3)
            quiet = korvel.aio.Module("127.0.0.1", silent.port, observer=watch_quiet)
            nobody = korvel.aio.Module("127.0.0.1", gone.port)
            begun = time.monotonic()
            calls = [m.read(23) for m in goods] + [
                goods[0].write(37, 12), bad.read(0, 2), short.read(0), quiet.read(0),
                nobody.restart(), goods[1].text("Hall")]
            tasks = [asyncio.ensure_future(c) for c in calls]
            await sent_to_quiet.wait()
            tasks[8].cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
            # The five reads ran together, on one thread.
            self.assertEqual(len(threads), 1)
            self.assertLess(time.monotonic() - begun, 20)  # not quiet's 30 s answer limit
            self.assertEqual(results[:5], [[101]] * 5)
            # goods[0] and goods[1] were each in a call already: theirs waited in line.
            self.assertEqual((results[5], results[10]), (None, None))
            e = results[6]
            self.assertIsInstance(e, korvel.BadAnswer)
            self.assertEqual((e.host, e.port, e.kind, e.exception_code),
                             ("127.0.0.1", refusing.port, "error-answer", 4))
            self.assertIsInstance(results[7], korvel.NothingReceived)
            self.assertEqual(results[7].kind, "silent")
            self.assertIsInstance(results[8], asyncio.CancelledError)
            self.assertIsInstance(results[9], korvel.NoConnection)
            self.assertEqual((results[9].kind, results[9].port), ("connect-refused", gone.port))
            # Every Module is free again, the cancelled one too.
            self.assertEqual(await goods[0].get("version"), "1.01")
            quiet.set_timeouts(answer_timeout=0.1)
            with self.assertRaises(korvel.NothingReceived):
                await quiet.read(0)

            # Cancelled in the turn it was started: it never reaches the module.
            sent_to_quiet.clear()
            task = asyncio.ensure_future(quiet.read(0))
            await asyncio.sleep(0)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            await asyncio.sleep(0.05)
            self.assertFalse(sent_to_quiet.is_set())

        try:
            asyncio.run(scenario())
        finally:
            good.stop()
            refusing.stop()
            silent.stop()


    def test_more_calls_than_jobs_all_end(self) -> None:
        # 600 reads in one turn: past the 512 in flight at once, the rest go out as calls end.
        first = ipaddress.IPv4Address("127.0.1.1")
        hosts = [str(first + i) for i in range(600)]
        sim = Simulator("--hosts", f"{hosts[0]}-{hosts[-1]}", "--quiet")

        async def scenario() -> List[Any]:
            modules = [korvel.aio.Module(host, sim.port) for host in hosts]
            return await asyncio.gather(*(m.read(23) for m in modules))

        try:
            self.assertEqual(asyncio.run(scenario()), [[101]] * len(hosts))
        finally:
            sim.stop()


    def test_a_loop_that_cannot_watch_sockets(self) -> None:
        # Windows' proactor loop has no add_reader: each call's end comes by a callback instead.
        sim = Simulator("--host", "127.0.0.1", "--quiet")

        async def scenario() -> List[Any]:
            def unsupported(*args: Any) -> None:
                raise NotImplementedError

            asyncio.get_running_loop().add_reader = unsupported  # type: ignore[method-assign]
            modules = [korvel.aio.Module("127.0.0.1", sim.port) for _ in range(150)]
            gone = korvel.aio.Module("127.0.0.1", 1)
            return await asyncio.gather(*(m.read(23) for m in modules), gone.read(0),
                                        return_exceptions=True)

        try:
            results = asyncio.run(scenario())
        finally:
            sim.stop()
        self.assertEqual(results[:-1], [[101]] * 150)
        self.assertIsInstance(results[-1], korvel.NoConnection)


class AsyncLineTest(unittest.TestCase):
    """Calls made at once on one korvel.aio Module or Fleet wait in line, in the order made."""

    def test_calls_at_once_run_one_after_the_other(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: shutil.rmtree(folder))
        path = os.path.join(folder, "hall.json")

        async def scenario() -> List[Any]:
            m = korvel.aio.Module("127.0.0.1", sim.port)
            fleet = korvel.aio.Fleet(sim.port)
            # Batched calls, a set of several writes, a backup on the pool and a fleet's calls.
            return await asyncio.wait_for(asyncio.gather(
                m.write(37, 1), m.read(37), m.set(brightness=2, text="Eins"),
                m.get("brightness"), m.backup(path), m.write(37, 3), m.read(37),
                m.get("text"), fleet.write(["127.0.0.1"], 2, 7), fleet.read(["127.0.0.1"], 2),
                return_exceptions=True), 60)

        try:
            results = asyncio.run(scenario())
        finally:
            sim.stop()
        self.assertEqual(results, [None, [1], None, 2, None, None, [3], "Eins",
                                   {"127.0.0.1": None}, {"127.0.0.1": [7]}])
        with open(path) as saved:
            registers = {r["address"]: r["value"] for r in json.load(saved)["registers"]}
        self.assertEqual(registers[37], 2)  # between the set and the write after it

    def test_cancel_and_close_in_line(self) -> None:
        silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")

        async def scenario() -> None:
            loop = asyncio.get_running_loop()
            starts: List[int] = []
            sent = [asyncio.Event(), asyncio.Event()]

            def watch(is_sent: bool, frame: bytes) -> None:
                if is_sent:
                    starts.append(frame[2])
                    if len(starts) <= len(sent):
                        loop.call_soon_threadsafe(sent[len(starts) - 1].set)

            m = korvel.aio.Module("127.0.0.1", silent.port, answer_timeout=120, observer=watch)
            begun = time.monotonic()
            running, first, second, third = (asyncio.ensure_future(m.read(start))
                                              for start in range(4))
            await asyncio.wait_for(sent[0].wait(), 30)
            first.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await first
            self.assertFalse(running.done())  # the call under way goes on
            self.assertTrue(m.cancel())
            with self.assertRaises(korvel.Cancelled):
                await asyncio.wait_for(running, 30)
            # The next in line, not the one cancelled, has its turn.
            await asyncio.wait_for(sent[1].wait(), 30)
            m.close()
            for task in (second, third):
                with self.assertRaises(korvel.Cancelled):
                    await asyncio.wait_for(task, 30)
            self.assertEqual(starts, [0, 2])
            self.assertLess(time.monotonic() - begun, 60)  # not the 120 s answer limit
            with self.assertRaisesRegex(korvel.InvalidInput, "closed"):
                await m.read(0)

        try:
            asyncio.run(scenario())
        finally:
            silent.stop()


class RecordsSeen(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


class LoggingTest(unittest.TestCase):
    def test_frames_at_debug_beside_the_observer(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        self.addCleanup(sim.stop)
        logger = logging.getLogger("korvel")
        handler = RecordsSeen()
        logger.addHandler(handler)
        self.addCleanup(logger.removeHandler, handler)
        self.addCleanup(logger.setLevel, logger.level)
        seen: List[Any] = []
        watched = korvel.Module("127.0.0.1", sim.port, observer=lambda s, f: seen.append((s, f)))
        plain = korvel.Module("127.0.0.1", sim.port)
        aio = korvel.aio.Module("127.0.0.1", sim.port)
        checks = []
        enabled_for = logger.isEnabledFor

        def counted(level: int) -> bool:
            checks.append(level)
            return enabled_for(level)

        def calls() -> None:
            watched.write(37, 41)
            plain.read(23)
            asyncio.run(aio.read(23))

        logger.isEnabledFor = counted  # type: ignore[method-assign]
        try:
            logger.setLevel(logging.INFO)
            calls()
        finally:
            del logger.isEnabledFor
        self.assertEqual(handler.records, [])  # nothing at INFO or above on success
        self.assertEqual(checks, [logging.DEBUG] * 3)  # once per call, not per frame
        self.assertEqual(len(seen), 2)

        # Turned on after the Modules were made: each call looks.
        logger.setLevel(logging.DEBUG)
        calls()
        self.assertEqual({r.levelno for r in handler.records}, {logging.DEBUG})
        where = f"127.0.0.1:{sim.port}"
        self.assertEqual([r.getMessage() for r in handler.records], [
            f"{where} sent 06 00 25 00 29", f"{where} received {seen[3][1].hex(' ')}",
            f"{where} sent 03 00 17 00 01", f"{where} received 03 02 00 65",
            f"{where} sent 03 00 17 00 01", f"{where} received 03 02 00 65"])
        self.assertEqual(seen[2], (True, bytes([6, 0, 37, 0, 41])))

        logger.setLevel(logging.WARNING)
        handler.records.clear()
        calls()
        self.assertEqual(handler.records, [])
        self.assertEqual(len(seen), 6)


class TimeoutTest(unittest.TestCase):
    """A call's own timeout=, as requests takes it: the answer limit, or (connect, answer)."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.silent.stop()

    def test_a_calls_own_limit_then_the_modules(self) -> None:
        port = self.silent.port
        m = korvel.Module("127.0.0.1", port, answer_timeout=2)
        aio = korvel.aio.Module("127.0.0.1", port, answer_timeout=2)
        fleet = korvel.Fleet(port, answer_timeout=120)
        quick = [
            lambda: m.read(0, timeout=0.2),
            lambda: m.get("brightness", timeout=(3, 0.2)),
            lambda: m.set(brightness=1, timeout=(None, 0.2)),
            lambda: asyncio.run(aio.write(37, 1, timeout=0.2)),
            lambda: asyncio.run(aio.backup(os.devnull, timeout=(3, 0.2))),
            lambda: fleet.read(["127.0.0.1"] * 2, 0, timeout=0.2)["127.0.0.1"],
            lambda: asyncio.run(korvel.aio.restart_many(["127.0.0.1"], port=port,
                                                        answer_timeout=120,
                                                        timeout=0.2))["127.0.0.1"],
        ]
        for i, call in enumerate(quick):
            with self.subTest(call=i):
                begun = time.monotonic()
                try:
                    outcome = call()
                except korvel.Error as error:
                    outcome = error
                self.assertIsInstance(outcome, korvel.NothingReceived)
                self.assertLess(time.monotonic() - begun, 30)  # not the 2 or 120 s limit
        # Then the Module's own limit again: a limit never ends a wait early.
        for call in (lambda: m.read(0), lambda: asyncio.run(aio.read(0))):
            begun = time.monotonic()
            with self.assertRaises(korvel.NothingReceived):
                call()
            self.assertGreaterEqual(time.monotonic() - begun, 1.9)

    def test_timeouts_are_checked_before_anything_is_sent(self) -> None:
        frames: List[bytes] = []
        m = korvel.Module("127.0.0.1", self.silent.port, observer=lambda s, f: frames.append(f))
        aio = korvel.aio.Module("127.0.0.1", self.silent.port,
                                observer=lambda s, f: frames.append(f))
        fleet = korvel.Fleet(self.silent.port)
        calls = [lambda t: m.read(0, timeout=t), lambda t: asyncio.run(aio.read(0, timeout=t)),
                 lambda t: asyncio.run(aio.restore(os.devnull, timeout=t)),
                 lambda t: fleet.write(["127.0.0.1"], 37, 1, timeout=t)]
        refusals = [(0, korvel.InvalidInput), (-1, korvel.InvalidInput),
                    (3601, korvel.InvalidInput), (float("nan"), korvel.InvalidInput),
                    ((1, 2, 3), korvel.InvalidInput), ((0, 1), korvel.InvalidInput),
                    ("1", korvel.InvalidType), (True, korvel.InvalidType),
                    ([1, 2], korvel.InvalidType), ((1, "2"), korvel.InvalidType)]
        for call in calls:
            for timeout, error in refusals:
                with self.subTest(call=calls.index(call), timeout=timeout):
                    with self.assertRaisesRegex(error, "timeout"):
                        call(timeout)
        self.assertEqual(frames, [])


def run_child(program: str, limit: float = 120) -> "subprocess.CompletedProcess[str]":
    """PROGRAM in a Python of its own, with glibc filling freed memory: a use after free there
    reads garbage and most often crashes, where it would otherwise go unseen."""
    env = dict(os.environ, MALLOC_PERTURB_="165")
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=limit, env=env)


class LifetimeTest(unittest.TestCase):
    """Closing and cancelling from elsewhere while a call runs: the call ends as a cancel, and
    no handle is freed while the call still uses it."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.good = Simulator("--host", "127.0.0.1", "--quiet")
        cls.silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.good.stop()
        cls.silent.stop()

    def test_close_from_another_thread_ends_the_call(self) -> None:
        sent = threading.Event()
        m = korvel.Module("127.0.0.1", self.silent.port, answer_timeout=120,
                          observer=lambda s, f: sent.set())
        fleet = korvel.Fleet(self.silent.port, answer_timeout=120)
        for close, call in [(m.close, lambda: m.read(0, 10)),
                            (fleet.close, lambda: fleet.read(["127.0.0.1"] * 3, 0)["127.0.0.1"])]:
            outcome: List[Any] = []

            def run() -> None:
                try:
                    outcome.append(call())
                except korvel.Error as error:
                    outcome.append(error)

            self.wait_for(lambda: self.silent_requests() == 0)
            thread = threading.Thread(target=run)
            begun = time.monotonic()
            thread.start()
            self.wait_for(lambda: self.silent_requests() > 0)
            close()
            # close() returned once the call had: its outcome is there already.
            self.assertEqual(len(outcome), 1)
            thread.join(30)
            self.assertIsInstance(outcome[0], korvel.Cancelled)
            self.assertLess(time.monotonic() - begun, 30)  # not the 120 s answer limit
            with self.assertRaisesRegex(korvel.InvalidInput, "closed"):
                call()

    def silent_requests(self) -> int:
        # Connections to the silent simulator now open, as the system counts them: a fleet has
        # no observer to say its call is under way.
        with open("/proc/net/tcp") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        return sum(1 for row in rows
                   if int(row[1].split(":")[1], 16) == self.silent.port and row[3] == "01")

    def wait_for(self, condition: Any, limit: float = 30) -> None:
        deadline = time.monotonic() + limit
        while not condition():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.005)

    def test_close_at_a_random_moment(self) -> None:
        # Bounded in rounds and time; the child reads freed memory as garbage.
        program = (
            "import random, threading, time, korvel\n"
            "random.seed(7)\n"
            "end = time.monotonic() + 8\n"
            "rounds = 0\n"
            "while rounds < 400 and time.monotonic() < end:\n"
            "    rounds += 1\n"
            "    if rounds % 2:\n"
            f"        m = korvel.Module('127.0.0.1', {self.good.port})\n"
            "        call = lambda: m.read(23)\n"
            "    else:\n"
            f"        m = korvel.Fleet({self.good.port})\n"
            "        call = lambda: m.read(['127.0.0.1'] * 4, 23)['127.0.0.1']\n"
            "    seen = []\n"
            "    def reads():\n"
            "        while True:\n"
            "            try:\n"
            "                value = call()\n"
            "                # A fleet's module has its exception as its result.\n"
            "                seen.append(value.kind if isinstance(value, korvel.Error) else value)\n"
            "            except korvel.InvalidInput as e:\n"
            "                assert 'closed' in str(e), e\n"
            "                return\n"
            "            except korvel.Cancelled as e:\n"
            "                seen.append(e.kind)\n"
            "    thread = threading.Thread(target=reads)\n"
            "    thread.start()\n"
            "    time.sleep(random.uniform(0, 0.003))\n"
            "    m.close()\n"
            "    thread.join()\n"
            "    assert all(v in ([101], 'abandoned') for v in seen), seen\n"
            "print('rounds', rounds)\n")
        child = run_child(program)
        self.assertEqual(child.returncode, 0, child.stderr[-2000:])
        self.assertRegex(child.stdout, r"^rounds \d+")

    def test_a_task_cancelled_twice_ends_after_its_call(self) -> None:
        # The second cancel used to leave the wait, and read_many's clean-up freed the fleet
        # under the call still running on the pool.
        program = (
            "import asyncio, random, time, korvel, korvel.aio\n"
            "random.seed(3)\n"
            "async def main():\n"
            "    end = time.monotonic() + 8\n"
            "    rounds = 0\n"
            "    while rounds < 60 and time.monotonic() < end:\n"
            "        rounds += 1\n"
            "        task = asyncio.ensure_future(korvel.aio.read_many(\n"
            f"            ['127.0.0.1'] * 8, 0, port={self.silent.port}, answer_timeout=120))\n"
            "        await asyncio.sleep(random.uniform(0, 0.02))\n"
            "        task.cancel()\n"
            "        await asyncio.sleep(0)\n"
            "        task.cancel()\n"
            "        try:\n"
            "            await task\n"
            "        except asyncio.CancelledError:\n"
            "            pass\n"
            "    print('rounds', rounds)\n"
            "begun = time.monotonic()\n"
            "asyncio.run(main())\n"
            "print('seconds', round(time.monotonic() - begun))\n")
        child = run_child(program)
        self.assertEqual(child.returncode, 0, child.stderr[-2000:])
        self.assertRegex(child.stdout, r"^rounds \d+")

    def test_closing_one_async_module_leaves_the_others(self) -> None:
        async def scenario() -> None:
            loop = asyncio.get_running_loop()
            sent = asyncio.Event()
            modules = [korvel.aio.Module("127.0.0.1", self.good.port) for _ in range(128)]
            tasks = [asyncio.ensure_future(m.read(23)) for m in modules]
            await asyncio.sleep(0)
            modules[5].close()
            # One whose call runs when it is closed: the silent module would hold it 120 s.
            quiet = korvel.aio.Module("127.0.0.1", self.silent.port, answer_timeout=120,
                                      observer=lambda s, f: loop.call_soon_threadsafe(sent.set))
            begun = time.monotonic()
            waiting = asyncio.ensure_future(quiet.read(0))
            await asyncio.wait_for(sent.wait(), 30)
            quiet.close()
            with self.assertRaises(korvel.Cancelled):
                await asyncio.wait_for(waiting, 30)
            self.assertLess(time.monotonic() - begun, 30)
            results = await asyncio.wait_for(
                asyncio.gather(*tasks, return_exceptions=True), 60)
            self.assertEqual(results[:5] + results[6:], [[101]] * 127)
            self.assertTrue(results[5] == [101] or isinstance(results[5], korvel.Cancelled),
                            results[5])
            with self.assertRaisesRegex(korvel.InvalidInput, "closed"):
                await modules[5].read(23)
            fresh = korvel.aio.Module("127.0.0.1", self.good.port)
            self.assertEqual(await fresh.read(23), [101])

        asyncio.run(scenario())

    def test_exit_with_a_call_in_flight_is_prompt(self) -> None:
        # A loop closed with its task still in the library, then the end of the program.
        program = (
            "import asyncio, sys, time, korvel.aio\n"
            "loop = asyncio.new_event_loop()\n"
            "sent = asyncio.Event()\n"
            f"m = korvel.aio.Module('127.0.0.1', {self.silent.port}, answer_timeout=120,\n"
            "                      observer=lambda s, f: loop.call_soon_threadsafe(sent.set))\n"
            "task = loop.create_task(m.read(0))\n"
            "loop.run_until_complete(asyncio.wait_for(sent.wait(), 30))\n"
            "loop.close()\n"
            "print('closed', flush=True)\n")
        begun = time.monotonic()
        child = run_child(program, limit=60)
        self.assertEqual(child.returncode, 0, child.stderr[-2000:])
        self.assertEqual(child.stdout, "closed\n")
        self.assertLess(time.monotonic() - begun, 30)


    def test_a_closed_loop_ends_its_calls(self) -> None:
        # Closed with a Module's call and a fleet's in the library: the close ends them, so the
        # Module takes calls again at once and no connection waits out the 120 s answer limit.
        self.wait_for(lambda: self.silent_requests() == 0)
        loop = asyncio.new_event_loop()
        m = korvel.aio.Module("127.0.0.1", self.silent.port, answer_timeout=120)
        pending = [loop.create_task(m.read(0)),
                   loop.create_task(korvel.aio.read_many(["127.0.0.1"] * 3, 0,
                                                          port=self.silent.port,
                                                          answer_timeout=120))]

        async def until_sent() -> None:
            while self.silent_requests() < 4:
                await asyncio.sleep(0.005)

        loop.run_until_complete(asyncio.wait_for(until_sent(), 30))
        begun = time.monotonic()
        loop.close()
        self.wait_for(lambda: self.silent_requests() == 0)
        self.assertLess(time.monotonic() - begun, 30)
        m.set_timeouts(answer_timeout=0.2)
        with self.assertRaises(korvel.NothingReceived):
            asyncio.run(m.read(0))
        for task in pending:
            task._log_destroy_pending = False  # type: ignore[attr-defined]

    def test_loops_gone_are_let_go(self) -> None:
        m = korvel.aio.Module("127.0.0.1", self.good.port)
        loops = []

        async def read() -> List[int]:
            loops.append(weakref.ref(asyncio.get_running_loop()))
            return await m.read(23)

        for _ in range(20):
            self.assertEqual(asyncio.run(read()), [101])
        # The last run's pool thread may still be on its way out of the library.
        self.wait_for(lambda: gc.collect() >= 0 and all(loop() is None for loop in loops))


class ForkTest(unittest.TestCase):
    """A child of fork() gets a library of its own: its calls work, and its Ctrl+C is its own."""

    def test_child_after_fork(self) -> None:
        good = Simulator("--host", "127.0.0.1", "--quiet")
        silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")
        program = (
            "import asyncio, os, signal, sys, threading, time, korvel, korvel.aio\n"
            "def child():\n"
            "    async def calls():\n"
            f"        m = korvel.aio.Module('127.0.0.1', {good.port})\n"
            "        reads = await asyncio.wait_for(asyncio.gather(\n"
            "            m.get('version'), korvel.aio.read_many(['127.0.0.1'] * 3, 23,\n"
            f"            port={good.port})), 20)\n"
            "        return reads[0], list(reads[1].values())\n"
            "    try:\n"
            "        got = asyncio.run(calls())\n"
            "        os.kill(os.getpid(), signal.SIGINT)\n"
            "        time.sleep(5)  # the interrupt comes first\n"
            "    except KeyboardInterrupt:\n"
            "        print(got, file=sys.stderr, flush=True)\n"
            "        os._exit(0 if got == ('1.01', [[101]]) else 3)\n"
            "    os._exit(4)\n"
            "async def warm():\n"
            f"    await korvel.aio.Module('127.0.0.1', {good.port}).read(23)\n"
            "asyncio.run(warm())\n"
            "sent = threading.Event()\n"
            f"m = korvel.Module('127.0.0.1', {silent.port}, answer_timeout=120,\n"
            "                  observer=lambda s, f: sent.set())\n"
            "ended = threading.Event()\n"
            "status = []\n"
            "def fork_meanwhile():\n"
            "    sent.wait(30)\n"
            "    pid = os.fork()\n"
            "    if pid == 0:\n"
            "        child()\n"
            "    status.append(os.waitpid(pid, 0)[1])\n"
            "    # The child's Ctrl+C must not have ended this process's call.\n"
            "    status.append(ended.wait(2))\n"
            "    m.cancel()\n"
            "helper = threading.Thread(target=fork_meanwhile)\n"
            "helper.start()\n"
            "try:\n"
            "    m.read(0)\n"
            "except korvel.Cancelled:\n"
            "    pass\n"
            "ended.set()\n"
            "helper.join()\n"
            "print(status)\n")
        try:
            child = run_child(program, limit=90)
        finally:
            good.stop()
            silent.stop()
        self.assertEqual((child.returncode, child.stdout), (0, "[0, False]\n"),
                         child.stderr[-2000:])


    def test_forks_at_random_moments(self) -> None:
        # The parent's threads keep calls going (a loop's batches and fleets, a Module's reads,
        # a read on a silent module) while it forks; each child uses korvel.aio, the Modules
        # it inherited (those in a parent's call too) and Ctrl+C. Bounded in rounds and time; a
        # child that hangs is killed and counted.
        good = Simulator("--host", "127.0.0.1", "--quiet")
        silent = Simulator("--host", "127.0.0.1", "--quiet", "--fault", "silent")
        program = f"""
import asyncio, faulthandler, os, random, signal, sys, threading, time, korvel, korvel.aio
random.seed(11)
stop = threading.Event()
shared = korvel.Module('127.0.0.1', {good.port})
async def parent_calls():
    ms = [korvel.aio.Module('127.0.0.1', {good.port}) for _ in range(20)]
    while not stop.is_set():
        await asyncio.gather(*(m.read(23) for m in ms),
                             korvel.aio.read_many(['127.0.0.1'] * 5, 23, port={good.port}))
def reads():
    while not stop.is_set():
        shared.read(23)
sent = threading.Event()
quiet = korvel.Module('127.0.0.1', {silent.port}, answer_timeout=120,
                      observer=lambda s, f: sent.set())
ended = []
def quiet_read():
    try:
        quiet.read(0)
    except korvel.Error as error:
        ended.append(error)
threads = [threading.Thread(target=lambda: asyncio.run(parent_calls())),
           threading.Thread(target=reads), threading.Thread(target=quiet_read)]
for thread in threads:
    thread.start()
assert sent.wait(30)
def child():
    # A child that hangs says where before it is ended.
    faulthandler.dump_traceback_later(30, exit=True)
    try:
        async def calls():
            m = korvel.aio.Module('127.0.0.1', {good.port})
            return await asyncio.wait_for(asyncio.gather(
                m.get('version'), korvel.aio.read_many(['127.0.0.1'], 23, port={good.port})), 20)
        assert asyncio.run(calls()) == ['1.01', {{'127.0.0.1': [101]}}]
        assert shared.read(23) == [101]
        quiet.set_timeouts(answer_timeout=0.2)
        try:
            quiet.read(0)
            os._exit(4)
        except korvel.NothingReceived:
            pass
        quiet.close()
        own = korvel.Module('127.0.0.1', {silent.port}, answer_timeout=60,
                            observer=lambda s, f: os.kill(os.getpid(), signal.SIGINT))
        begun = time.monotonic()
        try:
            own.read(0)
            os._exit(5)
        except KeyboardInterrupt:
            pass
        os._exit(0 if time.monotonic() - begun < 20 else 6)
    except BaseException as error:
        print('child:', repr(error), file=sys.stderr, flush=True)
        os._exit(3)
def outcome(pid):
    deadline = time.monotonic() + 40
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return 'hung'
        time.sleep(0.01)
statuses = []
end = time.monotonic() + 15
while len(statuses) < 25 and time.monotonic() < end:
    time.sleep(random.uniform(0, 0.02))
    pid = os.fork()
    if pid == 0:
        child()
    statuses.append(outcome(pid))
stop.set()
print(sorted(set(map(str, statuses))), ended, flush=True)
quiet.cancel()
for thread in threads:
    thread.join()
"""
        try:
            child = run_child(program, limit=150)
        finally:
            good.stop()
            silent.stop()
        self.assertEqual((child.returncode, child.stdout), (0, "['0'] []\n"), child.stderr[-2000:])


class OpenFilesLimitTest(unittest.TestCase):
    def test_a_thousand_modules_at_256_open_files(self) -> None:
        # As korvelctl lowers its jobs to the limit: every read succeeds, and nothing hangs.
        first = ipaddress.IPv4Address("127.0.1.1")
        hosts = [str(first + i) for i in range(1000)]
        sim = Simulator("--hosts", f"{hosts[0]}-{hosts[-1]}", "--quiet")
        program = (
            "import asyncio, ipaddress, resource, korvel, korvel.aio\n"
            "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))\n"
            f"hosts = [str(ipaddress.IPv4Address('{hosts[0]}') + i) for i in range(1000)]\n"
            "async def main():\n"
            f"    modules = [korvel.aio.Module(h, {sim.port}) for h in hosts]\n"
            "    return await asyncio.wait_for(\n"
            "        asyncio.gather(*(m.read(23) for m in modules), return_exceptions=True), 60)\n"
            "results = asyncio.run(main())\n"
            "print('aio', sum(r == [101] for r in results), set(map(repr, results)) - {'[101]'})\n"
            f"many = korvel.read_many(hosts, 23, port={sim.port})\n"
            "print('read_many', sum(r == [101] for r in many.values()))\n")
        try:
            child = run_child(program)
        finally:
            sim.stop()
        self.assertEqual(child.returncode, 0, child.stderr[-2000:])
        self.assertEqual(child.stdout, "aio 1000 set()\nread_many 1000\n")


class ReadManyTest(unittest.TestCase):
    def test_fleet_with_faulty_modules(self) -> None:
        sim = Simulator("--hosts", "127.0.1.1-127.0.1.30", "--quiet", "--fault", "exception",
                        "--faulty", "20", "--seed", "5")
        try:
            faulty = set(sim.lines[1].split(":", 1)[1].split())
            self.assertTrue(faulty)
            hosts = [f"127.0.1.{i}" for i in range(1, 31)] + ["127.0.2.1"]
            result = korvel.read_many(hosts, 23, 2, port=sim.port, jobs=4)
            self.assertEqual(list(result), hosts)
            for host in hosts[:-1]:
                if host in faulty:
                    self.assertIsInstance(result[host], korvel.BadAnswer, host)
                else:
                    self.assertEqual(result[host], [101, 192], host)
            self.assertIsInstance(result["127.0.2.1"], korvel.NoConnection)
            self.assertEqual(korvel.read_many([], 0, 1, port=sim.port), {})

            # Every module's result in the order given, a host named twice twice.
            well = next(host for host in hosts[:-1] if host not in faulty)
            twice = korvel.read_many([well, "127.0.2.1", well], 23, 2, port=sim.port)
            self.assertEqual([r.host for r in twice.results], [well, "127.0.2.1", well])
            self.assertEqual([r.ok for r in twice.results], [True, False, True])
            self.assertEqual(twice.results[2].value, [101, 192])
            self.assertIsInstance(twice.results[1].error, korvel.NoConnection)
            self.assertIsNone(twice.results[1].value)
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
