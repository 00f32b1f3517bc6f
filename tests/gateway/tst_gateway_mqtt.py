"""The gateway's MQTT bridge against a real mosquitto the test starts (anonymous, with a password
file, with TLS and client certificates) and paho-mqtt as the plant's client: every topic, the
retained flags, the commands and their results, the last will on a kill, a broker restart."""

import json
import os
import re
import signal
import socket
import ssl
import struct
import tempfile
import threading
import unittest

import paho.mqtt.client as mqtt

from gateway_support import (GATEWAY, Broker, free_port, make_certificates, start_gateway,
                             start_sim, wait_for)

BASE = "plant"
RFC3339_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class Watcher:
    """A paho client that keeps every message it sees: (topic, payload, retained)."""

    def __init__(self, broker, topic=BASE + "/#", auth=None, tls=None):
        self.messages, self.lock = [], threading.Lock()
        self.client = mqtt.Client()
        if auth:
            self.client.username_pw_set(*auth)
        if tls:
            self.client.tls_set(ca_certs=tls["ca"], certfile=tls["client_cert"],
                                keyfile=tls["client_key"], cert_reqs=ssl.CERT_REQUIRED)
        subscribed = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos=1)
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_message = self._keep
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        assert subscribed.wait(60), "no subscription"

    def _keep(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload, bool(message.retain)))

    def seen(self, topic, match=lambda payload: True, retained=None):
        with self.lock:
            for t, payload, retain in self.messages:
                if t == topic and match(payload) and (retained is None or retain == retained):
                    return payload, retain
        return None

    def wait(self, topic, match=lambda payload: True, retained=None):
        return wait_for(lambda: self.seen(topic, match, retained), f"a message on {topic}")

    def count(self, topic, payload):
        with self.lock:
            return sum(1 for t, p, _ in self.messages if t == topic and p == payload)

    def last(self, topic):
        with self.lock:
            found = [p for t, p, _ in self.messages if t == topic]
        return found[-1] if found else None

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish()

    def command(self, module, action, payload):
        """Publishes a command and returns its result message."""
        topic = f"{BASE}/{module}/result"
        before = len([m for m in self.messages if m[0] == topic])
        self.publish(f"{BASE}/{module}/{action}", payload)
        def result():
            with self.lock:
                results = [m for m in self.messages if m[0] == topic]
            return json.loads(results[before][1]) if len(results) > before else None
        answer = wait_for(result, f"the result of {action}")
        assert answer["command"] == action and RFC3339_MS.match(answer["time"]), answer
        return answer

    def ping(self):
        """Returns once the broker has delivered everything it sent before: its delivery to one
        client keeps its order."""
        token = os.urandom(8).hex().encode()
        self.publish("ping", token)
        self.wait("ping", lambda p: p == token)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class ForgetfulModule:
    """A module on 127.0.0.1 that answers reads and its first write as a module does, then takes
    every later write and closes without an answer: a module that went down mid-command."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.writes = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                frame = self._frame(connection)
                if not frame:
                    continue
                if frame[0] == 3:
                    count = frame[4]
                    answer = bytes([3, (2 * count) & 0xFF]) + bytes(2 * count)
                else:
                    self.writes += 1
                    if self.writes > 1:
                        continue
                    answer = frame[:5]
                connection.sendall(answer)  # answers go without a length prefix

    @staticmethod
    def _frame(connection):
        data = b""
        while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
            chunk = connection.recv(4096)
            if not chunk:
                return None
            data += chunk
        return data[4:]

    def close(self):
        self.listener.close()


def retained(broker, topic, match=lambda payload: True, **kwargs):
    """What a subscriber that comes later gets from the broker's store for topic."""
    late = Watcher(broker, **kwargs)
    try:
        return late.wait(topic, match, retained=True)[0]
    finally:
        late.close()


def state(watcher, module, match=lambda s: True):
    payload, retained = watcher.wait(f"{BASE}/{module}/state", lambda p: match(json.loads(p)))
    return json.loads(payload)


class Bridge(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.sims = start_sim("127.0.1.21-127.0.1.22")
        self.lonely = start_sim("127.0.1.23")
        self.hosts = (f"127.0.1.21,127.0.1.22,127.0.1.23:{self.lonely.port},127.0.2.21")
        self.processes = [self.sims, self.lonely]

    def tearDown(self):
        for process in self.processes:
            if process.args[0].endswith("korvel-gateway"):
                print(process.text())
        for process in reversed(self.processes):
            process.stop(signal.SIGKILL)
        self.folder.cleanup()

    def gateway(self, broker, *extra, **kwargs):
        gateway = start_gateway("-H", self.hosts, "-p", str(self.sims.port), "--mqtt",
                                f"127.0.0.1:{broker.port}", "--base", BASE, "--interval", "200",
                                "--answer-timeout", "500", "--connect-timeout", "500", *extra,
                                **kwargs)
        self.processes.append(gateway)
        return gateway

    def broker(self, **kwargs):
        broker = Broker(self.folder.name, **kwargs).start()
        self.processes.append(broker.process)
        return broker

    def test_topics_commands_and_restarts(self):
        broker = self.broker()
        watcher = Watcher(broker)
        gateway = self.gateway(broker)
        lonely = f"127.0.1.23:{self.lonely.port}"

        with self.subTest("status, availability and state, retained"):
            watcher.wait(f"{BASE}/bridge/status", lambda p: p == b"online")
            watcher.wait(f"{BASE}/127.0.1.21/availability", lambda p: p == b"online")
            watcher.wait(f"{BASE}/127.0.2.21/availability", lambda p: p == b"offline")
            first = state(watcher, "127.0.1.21")
            self.assertEqual(len(first["registers"]), 255)
            self.assertTrue(RFC3339_MS.match(first["time"]), first["time"])
            self.assertRegex(first["version"], r"^\d+\.\d\d$")
            self.assertIsInstance(first["text"], str)
            # A subscriber that comes later gets them from the broker.
            retained(broker, f"{BASE}/bridge/status", lambda p: p == b"online")
            retained(broker, f"{BASE}/127.0.1.22/state")
            retained(broker, f"{BASE}/127.0.1.21/availability", lambda p: p == b"online")
            retained(broker, f"{BASE}/127.0.2.21/availability", lambda p: p == b"offline")

        with self.subTest("commands that write, then the state read back"):
            text = "Linia 3 — żółw ✓"
            self.assertTrue(watcher.command("127.0.1.21", "set/text", text.encode())["ok"])
            state(watcher, "127.0.1.21", lambda s: s["text"] == text)
            self.assertTrue(watcher.command("127.0.1.21", "set/register/37", b"5")["ok"])
            state(watcher, "127.0.1.21", lambda s: s["registers"][37] == 5)
            body = {"registers": {"100": 1, "101": 2, "140": 65535}, "text": "ok"}
            self.assertTrue(watcher.command(lonely, "set", json.dumps(body).encode())["ok"])
            state(watcher, lonely, lambda s: s["registers"][100:102] == [1, 2] and
                  s["registers"][140] == 65535 and s["text"] == "ok")
            self.assertTrue(watcher.command("127.0.1.22", "restart", b"")["ok"])
            self.assertTrue(watcher.command("127.0.1.22", "get", b"")["ok"])

        with self.subTest("payloads refused, nothing sent"):
            cases = [("set/register/37", b"abc"), ("set/register/37", b"70000"),
                     ("set/register/37", b"-1"), ("set/register/256", b"1"),
                     ("set/text", ("x" * 101).encode()), ("set/text", b"\xff\xfe"),
                     ("set", b"{not json"), ("set", b'{"registers": {"x": 1}}'),
                     ("set", b'{"registers": {"3": 1.5}}'), ("set", b'{"colour": 1}'),
                     ("set", b"{}"), ("set", b'{"registers": {"37": 9}, "text": 5}')]
            for action, payload in cases:
                answer = watcher.command("127.0.1.21", action, payload)
                self.assertEqual((answer["ok"], answer["error"]), (False, "refused-input"),
                                 (action, payload))
            self.assertTrue(watcher.command("127.0.1.21", "get", b"")["ok"])
            latest = json.loads(watcher.last(f"{BASE}/127.0.1.21/state"))
            self.assertEqual(latest["registers"][37], 5)
            answer = watcher.command("nosuch", "set/text", b"hi")
            self.assertEqual((answer["ok"], answer["error"]), (False, "refused-input"))

        with self.subTest("a module that cannot be reached"):
            answer = watcher.command("127.0.2.21", "set/register/1", b"1")
            self.assertEqual((answer["ok"], answer["error"]), (False, "no-connection"))

        with self.subTest("availability once per change"):
            self.lonely.stop(signal.SIGKILL)
            watcher.wait(f"{BASE}/{lonely}/availability", lambda p: p == b"offline", retained=False)
            # Polls go on failing; offline is not said again (nor is the dead module's).
            wait_for(lambda: gateway.text().count("does not answer") >= 2, "the poll failures")
            self.assertEqual(watcher.count(f"{BASE}/{lonely}/availability", b"offline"), 1)
            self.assertEqual(watcher.count(f"{BASE}/127.0.2.21/availability", b"offline"), 1)

        with self.subTest("the broker restarts without its retained messages"):
            broker.stop()
            self.processes.remove(broker.process)
            watcher.close()
            broker = self.broker(port=broker.port)
            wait_for(lambda: gateway.text().count("connected") >= 2, "the gateway to reconnect")
            again = Watcher(broker)
            retained(broker, f"{BASE}/bridge/status", lambda p: p == b"online")
            retained(broker, f"{BASE}/127.0.1.21/state")
            retained(broker, f"{BASE}/{lonely}/availability", lambda p: p == b"offline")

        with self.subTest("the last will on a kill"):
            gateway.stop(signal.SIGKILL)
            self.processes.remove(gateway)
            again.wait(f"{BASE}/bridge/status", lambda p: p == b"offline")
            retained(broker, f"{BASE}/bridge/status", lambda p: p == b"offline")

        with self.subTest("a clean stop says offline and exits 0"):
            online = again.count(f"{BASE}/bridge/status", b"online")
            gateway = self.gateway(broker)
            wait_for(lambda: again.count(f"{BASE}/bridge/status", b"online") > online,
                     "the new gateway's online")
            self.processes.remove(gateway)
            offline = again.count(f"{BASE}/bridge/status", b"offline")
            self.assertEqual(gateway.stop(), 0)
            wait_for(lambda: again.count(f"{BASE}/bridge/status", b"offline") > offline,
                     "offline after the stop")
            retained(broker, f"{BASE}/bridge/status", lambda p: p == b"offline")
            # No module stays "online" beside the bridge's "offline".
            for module in ("127.0.1.21", "127.0.1.22"):
                retained(broker, f"{BASE}/{module}/availability", lambda p: p == b"offline")
        again.close()

    def test_hostile_payloads(self):
        broker = self.broker()
        watcher = Watcher(broker)
        # Under AddressSanitizer freed memory waits in its quarantine, which would count here.
        asan = os.environ.get("ASAN_OPTIONS", "")
        gateway = self.gateway(broker, env=dict(
            os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "quarantine_size_mb=0"))
        watcher.wait(f"{BASE}/bridge/status", lambda p: p == b"online")

        with self.subTest("bytes that are not UTF-8, control characters"):
            for action, payload in (("set/register/37", b"\xff"), ("set/text", b"ok \xc3("),
                                    ("set/register/37", b"1\x01\x1b[2J\xc2\x85"),
                                    ("set", b'{"colour\\u0007": 1}')):
                answer = watcher.command("127.0.1.21", action, payload)
                self.assertEqual((answer["ok"], answer["error"]), (False, "refused-input"))
                self.assertFalse(re.search("[\x00-\x1f\x7f-\x9f]", answer["detail"]), answer)
            self.assertNotIn("\x1b", gateway.text())

        with self.subTest("texts the display cannot show whole are refused, never cut; "
                          "payloads that say two things or cannot be read, refused by name"):
            for payload, reason in ((b'{"text": "\xff"}', "not valid UTF-8"),
                                    (b'{"registers": {"37": 1, "37": 2}}', "'37' is given twice"),
                                    (b'{"registers": {"37": 1, "037": 2}}',
                                     "register 37 is given twice"),
                                    (b'{"text": "a", "text": "b"}', "'text' is given twice"),
(b'{"text": "ab\\u0000cd"}', "NUL"),
                                    (b'{"text": "%s"}' % (b"x" * 101), "101 UTF-16 code units"),
                                    (b'{"text": "\\u202eab"}', None)):
                answer = watcher.command("127.0.1.21", "set", payload)
                if reason is None:
                    self.assertTrue(answer["ok"], answer)
                    continue
                self.assertEqual((answer["ok"], answer["error"]), (False, "refused-input"))
                self.assertIn(reason, answer["detail"])

        with self.subTest("an action that would reorder the text it stands in, shown escaped"):
            topic = f"{BASE}/127.0.1.21/result"
            before = sum(1 for t, _, _ in list(watcher.messages) if t == topic)
            watcher.publish(f"{BASE}/127.0.1.21/set/\u202etxt", b"1")
            wait_for(lambda: sum(1 for t, _, _ in list(watcher.messages) if t == topic) > before,
                     "the result")
            answer = json.loads(watcher.last(topic))
            self.assertEqual(answer["command"], "set/\\u{202e}txt")
            self.assertNotIn("\u202e", gateway.text())

        with self.subTest("10 MB: refused by its size, the memory kept low"):
            rss = lambda: int(re.search(r"VmRSS:\s+(\d+)", open(
                f"/proc/{gateway.process.pid}/status").read()).group(1))
            before = rss()
            answer = watcher.command("127.0.1.21", "set/register/37", b"7" * 10_000_000)
            self.assertEqual((answer["ok"], answer["error"]), (False, "refused-input"))
            self.assertLess(len(answer["detail"]), 200)
            self.assertIn("10000000 bytes", answer["detail"])
            self.assertLess(max(len(line) for line in gateway.text().splitlines()), 500)
            self.assertLess(rss() - before, 8_000)

        with self.subTest("a flood of bad commands: every result, one log line a minute"):
            lines = lambda: gateway.text().count("refused-input")
            before = lines()
            topic = f"{BASE}/127.0.1.21/result"
            results = lambda: sum(1 for t, _, _ in list(watcher.messages) if t == topic)
            had = results()
            for k in range(300):
                watcher.client.publish(f"{BASE}/127.0.1.21/set/register/37", b"x%d" % k, qos=1)
            wait_for(lambda: results() >= had + 300, "300 results")
            # At most the first of the kind, had the minute just begun, and one summary.
            self.assertLessEqual(lines() - before, 2, gateway.text()[-2000:])

        with self.subTest("published retained, there again at every start"):
            watcher.client.publish(f"{BASE}/127.0.1.21/set/register/37", b"\xff", qos=1,
                                   retain=True).wait_for_publish()
            self.processes.remove(gateway)
            self.assertEqual(gateway.stop(), 0)
            online = watcher.count(f"{BASE}/bridge/status", b"online")
            gateway = self.gateway(broker)
            wait_for(lambda: watcher.count(f"{BASE}/bridge/status", b"online") > online,
                     "the restarted gateway's online")
            self.assertTrue(watcher.command("127.0.1.22", "get", b"")["ok"])
            self.assertIsNone(gateway.process.poll())
        watcher.close()

    def test_retained_and_read_only_commands_not_run(self):
        broker = self.broker()
        watcher = Watcher(broker)
        watcher.client.publish(f"{BASE}/127.0.1.21/set/register/100", b"777", qos=1,
                               retain=True).wait_for_publish()
        self.gateway(broker, "--read-only")
        answer = json.loads(watcher.wait(f"{BASE}/127.0.1.21/result")[0])
        self.assertEqual((answer["command"], answer["ok"]), ("set/register/100", False))
        self.assertIn("retained", answer["detail"])
        for action, payload in (("set/register/100", b"5"), ("set/text", b"hi"),
                                ("set", b'{"registers": {"100": 5}}'), ("restart", b"")):
            answer = watcher.command("127.0.1.21", action, payload)
            self.assertEqual((answer["ok"], answer["error"]), (False, "refused-input"))
            self.assertIn("read-only", answer["detail"])
        self.assertTrue(watcher.command("127.0.1.21", "get", b"")["ok"])
        self.assertNotIn(state(watcher, "127.0.1.21")["registers"][100], (5, 777))
        watcher.close()

    def test_command_failing_part_way_names_what_may_be_written(self):
        module = ForgetfulModule()
        self.addCleanup(module.close)
        broker = self.broker()
        watcher = Watcher(broker)
        self.hosts = f"127.0.0.1:{module.port}"
        self.gateway(broker)
        watcher.wait(f"{BASE}/127.0.0.1:{module.port}/availability", lambda p: p == b"online")
        answer = watcher.command(f"127.0.0.1:{module.port}", "set",
                                 b'{"registers": {"37": 5, "40": 6}}')
        self.assertEqual((answer["ok"], answer["error"]), (False, "nothing-received"), answer)
        self.assertIn("write 40..40 (37..37 already written)", answer["detail"])
        self.assertIn("40..40 may be written", answer["detail"])
        watcher.close()

    def test_command_published_while_the_gateway_restarts(self):
        broker = self.broker()
        watcher = Watcher(broker)
        gateway = self.gateway(broker)
        watcher.wait(f"{BASE}/bridge/status", lambda p: p == b"online")
        self.processes.remove(gateway)
        self.assertEqual(gateway.stop(), 0)
        watcher.publish(f"{BASE}/127.0.1.21/set/register/41", b"9")
        self.gateway(broker)
        answer = json.loads(watcher.wait(f"{BASE}/127.0.1.21/result")[0])
        self.assertEqual((answer["command"], answer["ok"]), ("set/register/41", True))
        state(watcher, "127.0.1.21", lambda s: s["registers"][41] == 9)
        watcher.close()

    def test_reload_clears_a_removed_module(self):
        broker = self.broker()
        config = os.path.join(self.folder.name, "gateway.toml")

        def write(hosts):
            with open(config, "w") as f:
                f.write(f'host = "{hosts}"\nport = {self.sims.port}\n')
        write("127.0.1.21,127.0.1.22")
        watcher = Watcher(broker)
        gateway = start_gateway("--config", config, "--mqtt", f"127.0.0.1:{broker.port}",
                                "--base", BASE, "--interval", "200")
        self.processes.append(gateway)
        state(watcher, "127.0.1.22")
        write("127.0.1.21")
        gateway.process.send_signal(signal.SIGHUP)
        for topic in ("availability", "state"):
            watcher.wait(f"{BASE}/127.0.1.22/{topic}", lambda p: p == b"")
        # A broker restart (no persistence) does not bring it back either.
        broker.stop()
        self.processes.remove(broker.process)
        watcher.close()
        broker = self.broker(port=broker.port)
        wait_for(lambda: gateway.text().count(" connected") == 2, "the gateway to reconnect")
        late = Watcher(broker, topic="#")
        late.wait(f"{BASE}/127.0.1.21/state", retained=True)
        late.ping()
        self.assertIsNone(late.seen(f"{BASE}/127.0.1.22/availability"))
        self.assertIsNone(late.seen(f"{BASE}/127.0.1.22/state"))
        late.close()

    def test_broker_late_or_changing_its_certificate(self):
        good = make_certificates(os.path.join(self.folder.name, "good"))
        other = make_certificates(os.path.join(self.folder.name, "other"))
        # The broker's own certificate from either CA; the gateway's client certificate and
        # its --mqtt-ca stay those of the good one.
        wrong = dict(good, server_cert=other["server_cert"], server_key=other["server_key"])
        port = free_port()
        gateway = self.gateway(Broker(self.folder.name, port=port), "--mqtt-ca", good["ca"],
                               "--mqtt-cert", good["client_cert"], "--mqtt-key",
                               good["client_key"])
        connected = lambda: gateway.text().count(" connected")

        with self.subTest("no broker yet: it comes later"):
            gateway.wait_line(rf"127\.0\.0\.1:{port}: .*retrying")
            broker = self.broker(port=port, tls=good)
            wait_for(lambda: connected() == 1, "the connection to the late broker")
        for n, (what, tls) in enumerate((("another CA's certificate", wrong),
                                         ("a plain listener", None)), start=2):
            with self.subTest(what):
                broker.stop()
                self.processes.remove(broker.process)
                broker = self.broker(port=port, tls=tls)
                # Tried again and again while it fails, not once and then never.
                wait_for(lambda: broker.connections() >= 2, "the gateway's attempts")
                self.assertEqual(connected(), n - 1)
                broker.stop()
                self.processes.remove(broker.process)
                broker = self.broker(port=port, tls=good)
                wait_for(lambda: connected() == n, "the connection once the broker is right")
        self.assertIn("certificate verify failed", gateway.text())

    def test_two_gateways_with_one_client_id(self):
        broker = self.broker()
        first = self.gateway(broker, "--mqtt-id", "twin")
        first.wait_line("connected")
        second = self.gateway(broker, "--mqtt-id", "twin")
        for gateway in (first, second):
            gateway.wait_line("client id 'twin' is (probably )?taken by another client")

    def test_unreadable_ca_named(self):
        missing = os.path.join(self.folder.name, "missing-ca.pem")
        gateway = self.gateway(Broker(self.folder.name), "--mqtt-ca", missing)
        self.processes.remove(gateway)
        # Refused with the options, before anything starts.
        self.assertEqual(gateway.process.wait(60), 2)
        self.assertIn(missing, gateway.text())
        gateway.stop()

    def test_password_file(self):
        broker = self.broker(users={"gateway": "s3cret", "plant": "view"})
        password = f"{self.folder.name}/password"
        with open(password, "w") as f:
            f.write("s3cret\n")
        wrong = f"{self.folder.name}/wrong"
        with open(wrong, "w") as f:
            f.write("guess\n")
        refused = self.gateway(broker, "--mqtt-user", "gateway", "--mqtt-password-file", wrong,
                               "--mqtt-id", "refused")
        refused.wait_line("refused the connection")
        self.gateway(broker, "--mqtt-user", "gateway", "--mqtt-password-file", password)
        # Written on Windows.
        crlf = f"{self.folder.name}/crlf"
        with open(crlf, "w", newline="") as f:
            f.write("s3cret\r\n")
        windows = self.gateway(broker, "--mqtt-user", "gateway", "--mqtt-password-file", crlf,
                               "--mqtt-id", "windows")
        windows.wait_line("connected")
        watcher = Watcher(broker, auth=("plant", "view"))
        watcher.wait(f"{BASE}/bridge/status", lambda p: p == b"online")
        watcher.wait(f"{BASE}/127.0.1.22/state")
        watcher.close()
        self.assertNotIn("connected", refused.text())

    def test_tls_with_client_certificates(self):
        tls = make_certificates(self.folder.name)
        broker = self.broker(tls=tls)
        self.gateway(broker, "--mqtt-ca", tls["ca"], "--mqtt-cert", tls["client_cert"],
                     "--mqtt-key", tls["client_key"])
        watcher = Watcher(broker, tls=tls)
        watcher.wait(f"{BASE}/bridge/status", lambda p: p == b"online")
        self.assertTrue(watcher.command("127.0.1.21", "set/register/40", b"7")["ok"])
        state(watcher, "127.0.1.21", lambda s: s["registers"][40] == 7)
        watcher.close()


if __name__ == "__main__":
    unittest.main()
