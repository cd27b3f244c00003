"""`--log-format json` on the real program through a dev Edge: every line on
standard output is one JSON object (log lines, the connection banner, policy
lines and notices), and no line in the terminal's text format slips through;
a whole session's output goes through jq.

Usage: json_log_test.py --orvantis PATH --edge PATH
"""

import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
TEXT_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
LEVELS = {"trace", "debug", "info", "warn", "error"}


STOPPING = "Đang ngắt kết nối an toàn..."


def log_lines_of(stack, make_traffic):
    """The client's stdout lines from start to exit, after `make_traffic` ran."""
    try:
        make_traffic(stack)
        stack.client.terminate()
        stack.client.wait(timeout=harness.GUARD_SECS)
        stack.out.rest()
        return list(stack.out.seen)
    finally:
        stack.close()


def traffic(stack):
    for path in ("/hello", "/missing", "/big"):
        status, _, _ = stack.public(path)
        assert status in (200, 404), status
    # A local service that is gone: the warning carries fields.
    stack.service.close()
    status, _, _ = stack.public("/after")
    assert status == 502, status


class JsonLogs(unittest.TestCase):
    def check_json_lines(self, lines):
        events = []
        for line in lines:
            self.assertTrue(line.endswith("\n"), line)
            event = json.loads(line)
            self.assertEqual(list(event), ["time", "level", "target", "message", "fields"], line)
            self.assertRegex(event["time"], TIME)
            self.assertIn(event["level"], LEVELS)
            self.assertIsInstance(event["fields"], dict)
            self.assertTrue(all(isinstance(v, str) for v in event["fields"].values()), line)
            events.append(event)
        return events

    def test_option_at_debug(self):
        stack = harness.Stack(ORVANTIS, EDGE, global_args=("--log-format", "json"), env={"SPDLOG_LEVEL": "debug"})
        events = self.check_json_lines(log_lines_of(stack, traffic))
        levels = {e["level"] for e in events}
        self.assertIn("debug", levels)
        self.assertIn("warn", levels)
        down = [e for e in events if e["message"] == "không kết nối được tới dịch vụ cục bộ"]
        self.assertEqual(len(down), 1, events)
        self.assertEqual(set(down[0]["fields"]), {"tunnel_id", "local_target", "error"})
        # The stop notice (SIGTERM, as Ctrl+C) is the program's own, under its top target.
        self.assertTrue(all(e["target"].startswith("orvantis_cli::") or e["message"] == STOPPING for e in events))
        self.assertEqual([e["target"] for e in events if e["message"] == STOPPING], ["orvantis_cli"])

    def test_variable_keeps_the_filter(self):
        # The default filter (warn) holds in JSON too: no debug or info log line.
        stack = harness.Stack(ORVANTIS, EDGE, env={"ORVANTIS_LOG_FORMAT": "json"})
        events = self.check_json_lines(log_lines_of(stack, traffic))
        self.assertTrue(events)
        # The banner is the program's own output, not a log line: no filter drops it.
        logged = [e for e in events if e["message"] not in ("KẾT NỐI TRỰC TUYẾN", "tunnel trực tuyến", STOPPING)]
        self.assertEqual(len(logged), len(events) - 3, events)
        self.assertTrue(all(e["level"] in ("warn", "error") for e in logged), events)

    def test_a_whole_session_through_jq(self):
        stack = harness.Stack(ORVANTIS, EDGE, global_args=("--log-format", "json"))
        try:
            tunnel_id = stack.tunnels["tunnels"][0]["tunnel_id"]
            self.assertEqual(stack.public("/hello")[0], 200)
            for policy in ("policy %s 2500000 0 - gói cước mới" % tunnel_id, "policy %s 0 1 - hết hạn mức" % tunnel_id):
                self.assertEqual(stack.admin(policy), "ok 1\n")
            stack.out.wait_event("Tunnel đã bị tạm ngưng")
            stack.client.send_signal(signal.SIGINT)
            self.assertEqual(stack.client.wait(timeout=harness.GUARD_SECS), 0)
            stack.out.rest()
            output = "".join(stack.out.seen)
        finally:
            stack.close()
        piped = subprocess.run(["jq", "-c", "."], input=output, capture_output=True, text=True)
        self.assertEqual(piped.returncode, 0, piped.stderr + output)
        self.assertEqual(len(piped.stdout.splitlines()), len(output.splitlines()))
        events = self.check_json_lines(output.splitlines(keepends=True))
        by_message = {}
        for event in events:
            by_message.setdefault(event["message"], []).append(event)
        connected = by_message["KẾT NỐI TRỰC TUYẾN"][0]["fields"]
        self.assertEqual(sorted(connected), ["edge_code", "inspector_url", "session_id"])
        self.assertEqual(connected["inspector_url"], stack.inspector)
        tunnel = by_message["tunnel trực tuyến"][0]["fields"]
        self.assertEqual(tunnel["public_url"], stack.public_url)
        self.assertEqual(tunnel["local_target"], "127.0.0.1:%d" % stack.service.port)
        self.assertEqual((tunnel["tunnel_id"], tunnel["protocol"]), (tunnel_id, "http"))
        self.assertEqual((tunnel["session_id"], tunnel["edge_code"]), (connected["session_id"], connected["edge_code"]))
        updated = by_message["Cập nhật chính sách"][0]
        self.assertEqual(updated["fields"], {"tunnel_id": tunnel_id, "speed_limit_bps": "2500000",
                                             "reason": "gói cước mới"})
        suspended = by_message["Tunnel đã bị tạm ngưng"][0]
        self.assertEqual((suspended["level"], suspended["fields"]), ("warn", {"tunnel_id": tunnel_id,
                                                                              "reason": "hết hạn mức"}))
        self.assertEqual(events[-1]["message"], "Đang ngắt kết nối an toàn...")

    def test_default_stays_text(self):
        stack = harness.Stack(ORVANTIS, EDGE)
        lines = log_lines_of(stack, traffic)
        self.assertFalse([line for line in lines if line.startswith("{")])
        self.assertTrue([line for line in lines if TEXT_LOG_LINE.match(line)], lines)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
