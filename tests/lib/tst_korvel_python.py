"""The Python module against korvel-sim processes on loopback: values, every exception and
read_many over a fleet with faulty modules."""

import os
import re
import subprocess
import tempfile
import unittest

import korvel

SIM = os.environ["KORVEL_SIM"]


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
        self.assertEqual(m.read(0, 0), [])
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


class FaultTest(unittest.TestCase):
    """Each failure of a module as its own exception."""

    CASES = [
        ("exception", korvel.BadAnswer, 4),
        ("wrong-function", korvel.BadAnswer, None),
        ("short", korvel.BadAnswer, None),
        ("close", korvel.NothingReceived, None),
        ("silent", korvel.NothingReceived, None),
    ]

    def test_each_fault_raises_its_exception(self) -> None:
        for fault, error, exception_code in self.CASES:
            with self.subTest(fault=fault):
                sim = Simulator("--host", "127.0.0.1", "--quiet", "--fault", fault)
                try:
                    m = korvel.Module("127.0.0.1", sim.port, answer_timeout=0.3)
                    with self.assertRaises(error) as caught:
                        m.read(0, 10)
                    self.assertIsInstance(caught.exception, korvel.Error)
                    if error is korvel.BadAnswer:
                        self.assertEqual(caught.exception.exception_code, exception_code)
                finally:
                    sim.stop()

    def test_no_connection(self) -> None:
        sim = Simulator("--host", "127.0.0.1", "--quiet")
        port = sim.port
        sim.stop()
        with self.assertRaises(korvel.NoConnection) as caught:
            korvel.Module("127.0.0.1", port).restart()
        self.assertEqual(caught.exception.code, -3)
        with self.assertRaises(korvel.NoConnection):
            korvel.Module("no..such..host", 502).read(0)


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
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
