"""korvel-gateway's options and config file: --check's resolution, the refusals (exit 2 with the
reason, the file, line and key), the command line over the file, secrets as systemd's
credentials, and SIGHUP taking new modules while a Modbus client stays connected."""

import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import paho.mqtt.client as mqtt
from pymodbus.client import ModbusTcpClient

from gateway_support import (GATEWAY, LIMIT, Broker, Process, make_certificates, start_gateway,
                             start_sim, wait_for)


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
        # Only the PEM labels are looked at before a connection.
        here = self.config("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"
                           "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", "here.pem")
        key = self.config("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", "key.pem")
        empty = self.config("\n", "empty")
        missing = os.path.join(self.folder.name, "missing.pem")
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
            ("a base the broker keeps for itself", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                                    "--base", "$SYS/x"], "starts with $"),
            ("a control character in the base", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                                 "--base", "a\tb"], "cannot start a topic"),
            ("broken TOML", ["-H", "127.0.1.1", "--modbus", "0", "--config", bad_toml], "bad.toml"),
            ("an unknown key", ["--modbus", "0", "-H", "127.0.1.1", "--config", unknown],
             "unknown key 'colour'"),
            ("a unit given twice", ["-H", "127.0.1.1", "--modbus", "0", "--config", twice],
             "twice.toml:1: [[module]]: unit 1 is given to two modules (also at -H/--host)"),
            ("a name that is no topic level", ["--modbus", "0", "--config", slash], "a/b"),
            ("an unknown option", ["-H", "127.0.1.1", "--modbus", "0", "--colour"], "colour"),
            # Module N of -H is unit N: a repeat would move every unit after it.
            ("a repeated module", ["-H", "127.0.9.1,127.0.9.2,127.0.9.1,127.0.9.3", "--modbus",
                                   "0"], "127.0.9.1"),
            ("a repeat through a range", ["-H", "127.0.9.1-127.0.9.3,127.0.9.2:502", "--modbus",
                                          "0"], "127.0.9.2"),
            ("a broker that is a port", ["-H", "127.0.1.1", "--mqtt", "1883"], "'1883'"),
            ("a broker port out of range", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1:0"],
             "--mqtt"),
            ("a signed zero port", ["-H", "127.0.1.1", "--modbus", "-0"], "'-0'"),
            ("a signed zero block", ["-H", "127.0.1.1", "--modbus", "0", "--allow",
                                     "127.0.0.0/-0"], "'127.0.0.0/-0'"),
            ("a client certificate without TLS", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                                  "--mqtt-cert", here, "--mqtt-key", here],
             "--mqtt-ca"),
            ("a password without a user", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                           "--mqtt-password-file", here], "--mqtt-user"),
            ("a missing CA file", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--mqtt-ca",
                                   missing], missing),
            ("a missing key file", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--mqtt-ca", here,
                                    "--mqtt-cert", here, "--mqtt-key", missing], missing),
            # OpenSSL would say these at every try to connect, naming no file.
            ("a key as the CA", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--mqtt-ca", key],
             "key.pem' holds no PEM certificate"),
            ("a text as the CA", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--mqtt-ca", empty],
             "holds no PEM certificate"),
            ("a certificate as the key", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--mqtt-ca",
                                          here, "--mqtt-cert", here, "--mqtt-key",
                                          self.config("-----BEGIN CERTIFICATE-----\n", "c.pem")],
             "c.pem' holds no PEM private key"),
            ("a password file that is a folder", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                                  "--mqtt-user", "u", "--mqtt-password-file",
                                                  self.folder.name], self.folder.name),
            ("an empty password file", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--mqtt-user",
                                        "u", "--mqtt-password-file", empty], empty),
            # What the user typed comes back with its control characters shown, not obeyed.
            ("a control character", ["-H", "127.0.1.1", "--modbus", "0", "--queue", "1\x1b[2J"],
             "'1\\x1b[2J'"),
            # A side not served still has its numbers checked: --check must not pass a file
            # that fails the day MQTT is turned on.
            ("an interval without MQTT", ["-H", "127.0.1.1", "--modbus", "0", "--interval", "0"],
             "--interval"),
            ("a request limit without Modbus", ["-H", "127.0.1.1", "--mqtt", "127.0.0.1",
                                                "--request-timeout", "5"], "--request-timeout"),
        ]
        for name, args, reason in cases:
            with self.subTest(name):
                code, out, err = run(*args, "--check")
                self.assertEqual(code, 2, out + err)
                self.assertIn(reason, err)

    def test_config_file_refusals_name_file_line_and_key(self):
        module = '[[module]]\nhost = "127.0.1.9"\n'
        cases = [
            ("a unit as text", module + 'unit = "5"\n', 3, "unit"),
            ("a unit past 32 bits", module + "unit = 4294967297\n", 3, "4294967297"),
            ("a unit of 0", module + "unit = 0\n", 3, "unit"),
            ("a name as a number", module + "name = 42\n", 3, "name"),
            ("a host as a number", "[[module]]\nhost = 5\n", 2, "host"),
            ("a module without a host", 'modbus = "0"\n[[module]]\nname = "x"\n', 2, "host"),
            ("an unknown key in a module", module + 'adress = "127.0.1.8"\n', 3, "'adress'"),
            ("one [module] table", 'modbus = "0"\n[module]\nhost = "127.0.1.9"\n', 2,
             "[[module]]"),
            ("a flag as text", 'read-only = "yes"\n', 1, "read-only"),
            ("a number as a fraction", "interval = 1.5\n", 1, "interval"),
            ("a number out of range", "\ninterval = 5\n", 2, "interval"),
            ("a text as a number", "base = 7\n", 1, "base"),
            ("a name to listen on", 'modbus = "localhost:502"\n', 1, "modbus"),
            ("an unknown key", 'modbus = "0"\ncolour = "red"\n', 2, "'colour'"),
            ("a config naming another", 'config = "other.toml"\n', 1, "config"),
        ]
        for name, text, line, key in cases:
            with self.subTest(name):
                path = self.config(text, "wrong.toml")
                code, out, err = run("-H", "127.0.1.1", "--mqtt", "127.0.0.1", "--config", path,
                                     "--check")
                self.assertEqual(code, 2, out + err)
                self.assertIn(f"wrong.toml:{line}:", err)
                self.assertIn(key, err)

    def test_shipped_config_examples_read(self):
        """Every example value of the shipped file, uncommented, is of its key's type."""
        shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "resources", "gateway", "gateway.toml")
        # The first example of each top-level key but the files, which are a plant's own.
        keys = {"unit", "name", "mqtt-password-file", "mqtt-ca", "mqtt-cert", "mqtt-key"}
        lines = []
        with open(shipped) as f:
            for line in f:
                match = re.match(r"#([a-z-]+) = ", line)
                if match and match.group(1) not in keys:
                    keys.add(match.group(1))
                    lines.append(line[1:])
        self.assertIn("interval = 1000\n", lines)
        code, out, err = run("--config", self.config("".join(lines)), "--check")
        self.assertEqual(code, 0, err)
        self.assertIn("192.0.2.10:502", out)

    def test_secrets_as_systemd_credentials(self):
        tls = make_certificates(self.folder.name)
        broker = Broker(self.folder.name, users={"gateway": "s3cret"}, tls=tls).start()
        # What LoadCredential= makes: a folder of the service's own, named in the environment.
        credentials = os.path.join(self.folder.name, "credentials")
        os.mkdir(credentials, 0o700)
        for name, source in (("ca", tls["ca"]), ("cert", tls["client_cert"]),
                             ("key", tls["client_key"])):
            with open(source) as f, open(os.path.join(credentials, name), "w") as out:
                out.write(f.read())
        with open(os.path.join(credentials, "mqtt-password"), "w") as f:
            f.write("s3cret\n")
        path = self.config(f'mqtt = "127.0.0.1:{broker.port}"\nmqtt-user = "gateway"\n'
                           'mqtt-password-file = "mqtt-password"\nmqtt-ca = "ca"\n'
                           'mqtt-cert = "cert"\nmqtt-key = "key"\n')
        # Started elsewhere, so that the names can only mean the credentials.
        elsewhere = tempfile.TemporaryDirectory()
        args = [GATEWAY, "-H", "127.0.1.1", "--config", path]
        outside = subprocess.run([*args, "--check"], capture_output=True, text=True,
                                 cwd=elsewhere.name, timeout=LIMIT)
        self.assertEqual(outside.returncode, 2, outside.stdout)
        self.assertIn("mqtt-password", outside.stderr)
        environment = dict(os.environ, CREDENTIALS_DIRECTORY=credentials)
        gateway = Process(args, env=environment, cwd=elsewhere.name)
        online = threading.Event()
        watcher = mqtt.Client()
        watcher.username_pw_set("gateway", "s3cret")
        watcher.tls_set(ca_certs=tls["ca"], certfile=tls["client_cert"],
                        keyfile=tls["client_key"], cert_reqs=ssl.CERT_REQUIRED)
        watcher.on_connect = lambda c, u, f, rc: c.subscribe("korvel/bridge/status", qos=1)
        watcher.on_message = lambda c, u, m: m.payload == b"online" and online.set()
        try:
            watcher.connect("127.0.0.1", broker.port)
            watcher.loop_start()
            self.assertTrue(online.wait(LIMIT), gateway.text())
        finally:
            watcher.loop_stop()
            watcher.disconnect()
            codes = [gateway.stop(), broker.stop()]
            elsewhere.cleanup()
        self.assertEqual(codes[0], 0)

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
            self.assertNotIn("restart", gateway.text())
            # A file that no longer reads keeps the modules as they were.
            self.config("host = \n")
            gateway.process.send_signal(signal.SIGHUP)
            wait_for(lambda: "reload refused" in gateway.text(), "the refused reload")
            self.assertFalse(client.read_holding_registers(0, 1, slave=2).isError())
            # Keys read only at the start are named, not claimed as reloaded.
            self.config(f'host = "127.0.1.31"\nport = {sims.port}\nbase = "other"\n'
                        'queue = 3\n')
            gateway.process.send_signal(signal.SIGHUP)
            line = gateway.wait_line(r"reloaded: 1 module\b.*").group(0)
            self.assertIn("base", line)
            self.assertIn("queue", line)
            self.assertIn("restart", line)
            self.assertNotIn("host", line)
            self.assertEqual(client.read_holding_registers(0, 1, slave=2).exception_code, 0x0A)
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
