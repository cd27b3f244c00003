"""The path emulator (tools/path-emulator) between a loopback client and an echo server: bytes come back whole and
in order with a round trip, a rate and losses, an end travels both ways, a refused far side closes the client's
connection, and bad options are refused with status 2.

Usage: path_emulator_test.py --emulator PATH
"""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import threading
import unittest

parser = argparse.ArgumentParser()
parser.add_argument("--emulator", required=True)
ARGS, REST = parser.parse_known_args()

GUARD_SECS = 30
BULK = os.urandom(1024 * 1024) * 8  # 8 MiB


class EchoServer:
    """Echoes each connection until its end, then ends its own side."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while data := conn.recv(256 * 1024):
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)

    def close(self):
        self.listener.close()


class Emulator:
    def __init__(self, *options):
        self.process = subprocess.Popen([ARGS.emulator, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening "):
            raise RuntimeError("no listening line: " + line + self.process.stderr.read())
        self.port = int(line.rsplit(":", 1)[1])

    def close(self):
        self.process.kill()
        self.process.communicate()


def round_trip(port, payload):
    """Sends `payload`, ends our side, and returns everything read until the other end."""
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECS) as s:
        def send():
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        writer = threading.Thread(target=send)
        writer.start()
        got = bytearray()
        while data := s.recv(256 * 1024):
            got += data
        writer.join()
        return bytes(got)


class PathEmulatorTest(unittest.TestCase):
    def setUp(self):
        self.echo = EchoServer()

    def tearDown(self):
        self.echo.close()

    def test_bytes_come_back_whole_and_in_order(self):
        cases = [
            ("no delay", []),
            ("a round trip", ["--rtt-ms", "20"]),
            ("a round trip, a rate and losses", ["--rtt-ms", "10", "--rate-mbit", "2000", "--loss", "0.5"]),
            ("a queue smaller than the data", ["--rtt-ms", "5", "--queue-mib", "1"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                emulator = Emulator("--to", "127.0.0.1:%d" % self.echo.port, *options)
                try:
                    got = round_trip(emulator.port, BULK)
                    self.assertEqual(len(got), len(BULK))
                    self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(BULK).digest())
                finally:
                    emulator.close()

    def test_a_refused_far_side_closes_the_client(self):
        probe = socket.create_server(("127.0.0.1", 0))
        closed = probe.getsockname()[1]
        probe.close()
        emulator = Emulator("--to", "127.0.0.1:%d" % closed)
        try:
            with socket.create_connection(("127.0.0.1", emulator.port), timeout=GUARD_SECS) as s:
                try:
                    self.assertEqual(s.recv(1), b"")
                except ConnectionResetError:
                    pass
        finally:
            emulator.close()

    def test_bad_options_are_refused(self):
        to = ["--to", "127.0.0.1:%d" % self.echo.port]
        cases = [
            ("no far side", []),
            ("a far side without a port", ["--to", "127.0.0.1"]),
            ("a negative round trip", to + ["--rtt-ms", "-1"]),
            ("a round trip of hours", to + ["--rtt-ms", "99999999"]),
            ("losing most packets", to + ["--loss", "90"]),
            ("a rate that is not a number", to + ["--rate-mbit", "fast"]),
            ("an option without its value", to + ["--rtt-ms"]),
            ("an unknown option", to + ["--jitter", "5"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                done = subprocess.run([ARGS.emulator, *options], capture_output=True, text=True, timeout=GUARD_SECS)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("path-emulator: "), done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
