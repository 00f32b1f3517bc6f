"""The gateway under the loads and the clients a plant brings: mbpoll (on libmodbus, with its own
time-out) against a module that does not answer, and the MQTT bridge's polls while 60 Modbus
clients keep 10 modules busy all the time."""

import json
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

from gateway_support import Broker, start_gateway, start_sim, wait_for

BASE = "load"


class Mbpoll(unittest.TestCase):
    def test_a_silent_module_is_exception_0B_not_a_timeout(self):
        sims = start_sim("127.0.1.31-127.0.1.32")
        silent = start_sim("127.0.1.33", "--fault", "silent")
        gateway = start_gateway("-H", f"127.0.1.31,127.0.1.32,127.0.1.33:{silent.port}",
                                "-p", str(sims.port), "--modbus", "0")
        try:
            def mbpoll(unit):
                return subprocess.run(
                    ["mbpoll", "-m", "tcp", "-p", str(gateway.port), "-a", str(unit), "-r", "1",
                     "-c", "2", "-0", "-1", "127.0.0.1"],
                    capture_output=True, text=True, timeout=60)
            answered = mbpoll(3)
            self.assertIn("Target device failed to respond", answered.stdout + answered.stderr)
            self.assertNotIn("timed out", answered.stdout + answered.stderr)
            healthy = mbpoll(2)
            self.assertEqual(healthy.returncode, 0, healthy.stdout + healthy.stderr)
            self.assertIn("[1]:", healthy.stdout)
        finally:
            codes = [gateway.stop(), sims.stop(), silent.stop()]
        self.assertEqual(codes, [0, 0, 0])


def read_request(tid, unit):
    return struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, 0, 10)


def write_request(tid, unit, register, value):
    return struct.pack(">HHHBBHH", tid, 0, 6, unit, 6, register, value)


def receive(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class BridgeUnderLoad(unittest.TestCase):
    CLIENTS, MODULES, INTERVAL_MS = 60, 10, 500

    def test_polls_keep_their_period_while_clients_keep_every_module_busy(self):
        folder = tempfile.mkdtemp(prefix="gateway-load-")
        broker = Broker(folder).start()
        hosts = f"127.0.1.41-127.0.1.{40 + self.MODULES}"
        sims = start_sim(hosts)
        gateway = start_gateway("-H", hosts, "-p", str(sims.port), "--modbus", "0",
                                "--mqtt", f"127.0.0.1:{broker.port}", "--base", BASE,
                                "--interval", str(self.INTERVAL_MS))
        states, lock = {}, threading.Lock()

        def keep(client, userdata, message):
            body = json.loads(message.payload)
            with lock:
                states[message.topic] = (body["registers"][100], time.monotonic())
        watcher = mqtt.Client()
        watcher.on_connect = lambda c, u, f, rc: c.subscribe(f"{BASE}/+/state", qos=1)
        watcher.on_message = keep
        watcher.connect("127.0.0.1", broker.port)
        watcher.loop_start()

        stop, served, failures = threading.Event(), [0] * self.CLIENTS, []

        def load(index):
            # Four requests in flight at a time, so that the module's queue is never empty.
            unit = index % self.MODULES + 1
            try:
                with socket.create_connection(("127.0.0.1", gateway.port), timeout=30) as s:
                    tid = 0
                    while not stop.is_set():
                        s.sendall(b"".join(read_request(tid + k, unit) for k in range(4)))
                        for _ in range(4):
                            header = receive(s, 8)
                            receive(s, struct.unpack(">H", header[4:6])[0] - 2)
                        tid = (tid + 4) & 0xFFFF
                        served[index] += 4
            except Exception as error:  # reported below, with the figures
                failures.append(repr(error))

        threads = [threading.Thread(target=load, args=(k,)) for k in range(self.CLIENTS)]
        try:
            wait_for(lambda: len(states) == self.MODULES, "every module's first state")
            for thread in threads:
                thread.start()
            wait_for(lambda: sum(served) > 10 * self.CLIENTS, "the load to start")
            delays = []
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=30) as writer:
                for change in range(1, 11):
                    unit = change % self.MODULES + 1
                    topic = f"{BASE}/127.0.1.{40 + unit}/state"
                    # The module's queue is full most of the time: 06, and again.
                    for attempt in range(10000):
                        writer.sendall(write_request(change, unit, 100, change))
                        header = receive(writer, 8)
                        answer = header + receive(writer, struct.unpack(">H", header[4:6])[0] - 2)
                        if answer[7] == 6:
                            break
                        self.assertEqual(answer[7:], b"\x86\x06", answer.hex())
                    written = time.monotonic()
                    def seen():
                        with lock:
                            value, at = states.get(topic, (None, 0))
                        return at - written if value == change else None
                    delays.append(wait_for(seen, f"change {change} on {topic}", limit=30))
            total = sum(served)
        finally:
            stop.set()
            for thread in threads:
                if thread.is_alive():
                    thread.join()
            watcher.loop_stop()
            codes = [gateway.stop(), sims.stop(), broker.stop()]
            shutil.rmtree(folder, ignore_errors=True)
        print(f"{total} requests served; a change reached MQTT after "
              f"{min(delays):.2f}..{max(delays):.2f} s (poll interval {self.INTERVAL_MS} ms)")
        self.assertEqual(failures, [])
        self.assertEqual(codes, [0, 0, 0])
        # Bounded by the machine, not by the load: a change waits at most for the next poll,
        # whose patience lets it past the requests; the bound here is generous for a loaded
        # machine, and far below "never", which is what a starved bridge gives.
        self.assertLess(max(delays), 10 * self.INTERVAL_MS / 1000)


if __name__ == "__main__":
    unittest.main()
