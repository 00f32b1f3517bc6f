"""korvel-gateway's options and config file: --check's resolution, the refusals (exit 2 with the
reason), the command line over the file, and SIGHUP taking new modules while a Modbus client
stays connected."""

import os
import signal
import socket
import subprocess
import tempfile
import unittest

from pymodbus.client import ModbusTcpClient

from gateway_support import GATEWAY, Process, start_gateway, start_sim, wait_for


def run(*args):
    done = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


class Options(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def config(self, text, name="gateway.toml"):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_check_resolves_units_names_and_topics(self):
        path = self.config('base = "file"\ninterval = 500\nmqtt = "127.0.0.1:1883"\n'
                           '[[module]]\nhost = "127.0.1.40"\nport = 1502\nunit = 40\n'
                           'name = "hall-b"\n')
        code, out, err = run("-H", "127.0.1.1-127.0.1.3", "-p", "1502", "--modbus", "0",
                             "--config", path, "--base", "line", "--check")
        self.assertEqual(code, 0, err)
        self.assertIn("unit 1\t127.0.1.1:1502\tline/127.0.1.1/", out)
        self.assertIn("unit 3\t127.0.1.3:1502", out)
        self.assertIn("unit 40\t127.0.1.40:1502\tline/hall-b/", out)
        self.assertIn("poll every 500 ms", out)  # from the file
        self.assertIn("Modbus TCP on 127.0.0.1:0", out)  # loopback without an address

    def test_units_past_247_have_none(self):
        code, out, _ = run("-H", "127.0.2.0/24", "--mqtt", "127.0.0.1", "--check")
        self.assertEqual(code, 0)
        self.assertIn("unit 247\t127.0.2.247:502", out)
        self.assertIn("unit -\t127.0.2.248:502", out)

    def test_refusals(self):
        bad_toml = self.config("modbus = [", "bad.toml")
        unknown = self.config('colour = "red"\n', "unknown.toml")
        twice = self.config('[[module]]\nhost = "127.0.1.9"\nunit = 1\n', "twice.toml")
        slash = self.config('[[module]]\nhost = "127.0.1.9"\nname = "a/b"\n', "slash.toml")
        cases = [
            ("nothing to serve", ["-H", "127.0.1.1"], "--modbus, --mqtt"),
            ("no modules", ["--modbus", "0"], "no modules"),
            ("a bad host list", ["-H", "127.0.1.1:99999", "--modbus", "0"], "-H/--host"),
            ("a name to listen on", ["-H", "127.0.1.1", "--modbus", "localhost:502"],
             "no address"),
            ("a bad allow list", ["-H", "127.0.1.1", "--modbus", "0", "--allow", "127.0.0.0/33"],
             "--allow"),
            ("a port out of range", ["-H", "127.0.1.1", "--modbus", "70000"], "0 to 65535"),
            ("a certificate without its key", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                               "--mqtt-cert", "c.pem"], "go together"),
            ("a wildcard in the base", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--base",
                                        "a/#"], "--base"),
            ("broken TOML", ["-H", "127.0.1.1", "--modbus", "0", "--config", bad_toml], "bad.toml"),
            ("an unknown key", ["--modbus", "0", "-H", "127.0.1.1", "--config", unknown],
             "unknown key 'colour'"),
            ("a unit given twice", ["-H", "127.0.1.1", "--modbus", "0", "--config", twice],
             "unit 1 is given to two"),
            ("a name that is no topic level", ["--modbus", "0", "--config", slash], "a/b"),
            ("an unknown option", ["-H", "127.0.1.1", "--modbus", "0", "--colour"], "colour"),
        ]
        for name, args, reason in cases:
            with self.subTest(name):
                code, out, err = run(*args, "--check")
                self.assertEqual(code, 2, out + err)
                self.assertIn(reason, err)

    def test_sighup_takes_new_modules_and_keeps_clients(self):
        sims = start_sim("127.0.1.31-127.0.1.32")
        path = self.config(f'host = "127.0.1.31"\nport = {sims.port}\nmodbus = "0"\n')
        gateway = start_gateway("--config", path, "--modbus", "127.0.0.1:0")
        client = ModbusTcpClient("127.0.0.1", port=gateway.port, timeout=30)
        try:
            self.assertTrue(client.connect())
            self.assertEqual(client.read_holding_registers(0, 1, slave=2).exception_code, 0x0A)
            self.config(f'host = "127.0.1.31,127.0.1.32"\nport = {sims.port}\n')
            gateway.process.send_signal(signal.SIGHUP)
            wait_for(lambda: "reloaded: 2 modules" in gateway.text(), "the reload")
            self.assertFalse(client.read_holding_registers(0, 1, slave=2).isError())
            # A file that no longer reads keeps the modules as they were.
            self.config("host = \n")
            gateway.process.send_signal(signal.SIGHUP)
            wait_for(lambda: "reload refused" in gateway.text(), "the refused reload")
            self.assertFalse(client.read_holding_registers(0, 1, slave=2).isError())
        finally:
            client.close()
            codes = [gateway.stop(), sims.stop()]
        self.assertEqual(codes, [0, 0])

    def test_systemd_notify_and_watchdog(self):
        sims = start_sim("127.0.1.33")
        path = os.path.join(self.folder.name, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.settimeout(60)
        environment = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="200000")
        gateway = Process([GATEWAY, "-H", "127.0.1.33", "-p", str(sims.port), "--modbus", "0"],
                          env=environment)
        seen = []
        try:
            while seen.count(b"WATCHDOG=1") < 3:
                seen.append(listener.recv(4096))
            self.assertEqual(seen[0], b"READY=1")
            gateway.process.send_signal(signal.SIGTERM)
            while b"STOPPING=1" not in seen:
                seen.append(listener.recv(4096))
            # More of them while it takes itself apart (an impatient operator, a second
            # `systemctl stop`) change nothing: it still leaves as a clean stop does.
            while True:
                gateway.process.send_signal(signal.SIGTERM)
                try:
                    gateway.process.wait(0.002)
                    break
                except subprocess.TimeoutExpired:
                    pass
        finally:
            codes = [gateway.stop(), sims.stop()]
            listener.close()
        self.assertEqual(codes, [0, 0])


if __name__ == "__main__":
    unittest.main()
