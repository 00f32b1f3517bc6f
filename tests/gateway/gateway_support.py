"""Processes the gateway's Python tests start and stop: korvel-sim, korvel-gateway, mosquitto."""

import getpass
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ["KORVEL_BUILD"]
SIM = os.path.join(BUILD, "korvel-sim")
GATEWAY = os.path.join(BUILD, "korvel-gateway")
# Generous for a loaded machine; every wait ends as soon as its condition holds.
LIMIT = 60


def wait_for(condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A process with its stderr (or stdout) collected into a file, read back as it grows."""

    def __init__(self, args, **kwargs):
        self.log = tempfile.NamedTemporaryFile(prefix="gateway-test-", suffix=".log", delete=False)
        self.args = args
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, **kwargs)

    def text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_line(self, pattern):
        def found():
            if self.process.poll() is not None:
                raise AssertionError(f"{self.args[0]} ended: {self.text()}")
            return re.search(pattern, self.text())
        return wait_for(found, f"/{pattern}/ in the output of {self.args[0]}")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(LIMIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            if os.path.exists(self.log.name):
                os.unlink(self.log.name)
        return code


def start_sim(hosts, *extra):
    sim = Process([SIM, "--hosts", hosts, "-p", "0", "-q", *extra])
    sim.port = int(sim.wait_line(r"port (\d+)").group(1) if "-" in hosts
                   else sim.wait_line(r":(\d+)").group(1))
    return sim


def start_gateway(*args, **kwargs):
    gateway = Process([GATEWAY, *args], **kwargs)
    if "--modbus" in args:
        gateway.port = int(gateway.wait_line(r"Modbus TCP on 127\.0\.0\.1:(\d+)").group(1))
    return gateway


MOSQUITTO = "/usr/sbin/mosquitto"


class Broker:
    """A mosquitto of the test's own on a loopback port: anonymous, with a password file, or
    TLS with client certificates; no persistence, so a restart loses every retained message."""

    def __init__(self, folder, port=None, users=None, tls=None, client_certificates=True):
        self.folder, self.users, self.tls = folder, users, tls
        self.client_certificates = client_certificates
        self.port = port or free_port()
        self.process = None

    def start(self):
        # As root mosquitto would switch to its own user, who cannot read the test's files.
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", "log_dest stderr",
                 f"user {getpass.getuser()}"]
        if self.users:
            passwords = os.path.join(self.folder, "passwords")
            open(passwords, "w").close()
            for user, password in self.users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwords, user, password], check=True)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines.append("allow_anonymous true")
        if self.tls:
            lines += [f"cafile {self.tls['ca']}", f"certfile {self.tls['server_cert']}",
                      f"keyfile {self.tls['server_key']}",
                      f"require_certificate {str(self.client_certificates).lower()}"]
        config = os.path.join(self.folder, f"mosquitto-{self.port}.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = Process([MOSQUITTO, "-c", config])

        def listening():
            if self.process.process.poll() is not None:
                raise AssertionError("mosquitto ended: " + self.process.text())
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(listening, "mosquitto to listen")
        return self

    def stop(self):
        return self.process.stop()

    def connections(self):
        """How many connections the broker has taken so far."""
        return self.process.text().count("New connection from")


def make_certificates(folder):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    for name, extra in (("server", ["-extfile", "san.ext"]), ("client", [])):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout",
            f"{name}.key", "-out", f"{name}.csr")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", f"{name}.crt", *extra)
    path = lambda name: os.path.join(folder, name)
    return {"ca": path("ca.crt"), "server_cert": path("server.crt"),
            "server_key": path("server.key"), "client_cert": path("client.crt"),
            "client_key": path("client.key")}
