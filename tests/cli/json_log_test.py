"""`--log-format json` on the real program through a dev Edge: with the filter
at debug, every log line the client prints is one JSON object, and no line in
the terminal's text format slips through.

Usage: json_log_test.py --orvantis PATH --edge PATH
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
TEXT_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
LEVELS = {"trace", "debug", "info", "warn", "error"}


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
            if line.startswith("{"):
                event = json.loads(line)
                self.assertEqual(list(event)[:4], ["time", "level", "target", "message"], line)
                self.assertRegex(event["time"], TIME)
                self.assertIn(event["level"], LEVELS)
                self.assertIsInstance(event["fields"], dict)
                self.assertTrue(all(isinstance(v, str) for v in event["fields"].values()), line)
                events.append(event)
            else:
                self.assertNotRegex(line, TEXT_LOG_LINE)  # banner lines only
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
        self.assertTrue(all(e["target"].startswith("orvantis_cli::") for e in events))

    def test_variable_keeps_the_filter(self):
        # The default filter (warn) holds in JSON too: no debug or info event.
        stack = harness.Stack(ORVANTIS, EDGE, env={"ORVANTIS_LOG_FORMAT": "json"})
        events = self.check_json_lines(log_lines_of(stack, traffic))
        self.assertTrue(events)
        self.assertTrue(all(e["level"] in ("warn", "error") for e in events), events)

    def test_default_stays_text(self):
        stack = harness.Stack(ORVANTIS, EDGE)
        lines = log_lines_of(stack, traffic)
        self.assertFalse([line for line in lines if line.startswith("{")])
        self.assertTrue([line for line in lines if TEXT_LOG_LINE.match(line)], lines)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
