"""The gateway's Modbus TCP server from pymodbus, as a Python SCADA client would drive it, against
korvel-sim processes: the three functions, the exceptions a client sees, and a module that dies."""

import signal
import unittest

from pymodbus.client import ModbusTcpClient

from gateway_support import start_gateway, start_sim


class GatewayFromPymodbus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = start_sim("127.0.1.11-127.0.1.12")
        cls.dying = start_sim("127.0.1.13", "--fault", "silent")
        hosts = f"127.0.1.11,127.0.1.12,127.0.1.13:{cls.dying.port}"
        cls.gateway = start_gateway("-H", hosts, "-p", str(cls.sims.port), "--modbus", "0",
                                    "--answer-timeout", "800")
        cls.client = ModbusTcpClient("127.0.0.1", port=cls.gateway.port, timeout=30)
        assert cls.client.connect()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        codes = [cls.gateway.stop(), cls.sims.stop()]
        cls.dying.stop(signal.SIGKILL)
        assert codes == [0, 0], codes

    def test_functions(self):
        for unit in (1, 2):
            self.assertFalse(self.client.write_registers(100, [unit, 7, 65535], slave=unit).isError())
            self.assertFalse(self.client.write_register(103, 40 + unit, slave=unit).isError())
        for unit in (1, 2):
            answer = self.client.read_holding_registers(100, 4, slave=unit)
            self.assertFalse(answer.isError(), answer)
            self.assertEqual(answer.registers, [unit, 7, 65535, 40 + unit])

    def test_exceptions(self):
        cases = [
            ("past register 255", lambda: self.client.read_holding_registers(250, 10, slave=1), 2),
            ("input registers", lambda: self.client.read_input_registers(0, 1, slave=1), 1),
            ("coils", lambda: self.client.read_coils(0, 1, slave=1), 1),
            ("no such unit", lambda: self.client.read_holding_registers(0, 1, slave=200), 0x0A),
            ("a silent module", lambda: self.client.read_holding_registers(0, 1, slave=3), 0x0B),
        ]
        for name, call, code in cases:
            with self.subTest(name):
                answer = call()
                self.assertTrue(answer.isError(), answer)
                self.assertEqual(answer.exception_code, code)

    def test_module_dies_mid_request(self):
        # The silent module holds the request; killing it breaks the exchange under way.
        import threading
        answers = []
        caller = threading.Thread(
            target=lambda: answers.append(self.client.read_holding_registers(0, 1, slave=3)))
        caller.start()
        self.dying.stop(signal.SIGKILL)
        caller.join()
        self.assertEqual(answers[0].exception_code, 0x0B)
        answer = self.client.read_holding_registers(0, 1, slave=3)
        self.assertEqual(answer.exception_code, 0x0B)
        # The other modules are served as before.
        self.assertFalse(self.client.read_holding_registers(0, 1, slave=1).isError())


if __name__ == "__main__":
    unittest.main()
