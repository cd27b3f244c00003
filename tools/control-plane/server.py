#!/usr/bin/env python3
"""Scripted Control Plane for tests, on 127.0.0.1 only.

  server.py --script FILE --log FILE [--cert PEM --key PEM]

The script is JSON: {"routes": {"GET /api/v1/me": [response, ...], ...}}.
A response is {"status": 200, "json": <any>}, {"status": 502, "body": "<text>"}
or {"status": 200, "file": "<path>"} (the file's bytes, for downloads), optionally
with "delay_ms", "content_type", "headers" (extra response headers; a "Date" one replaces the server's own, as a
server with another clock would send) and "cut_after" (announce the whole length, send only that many bytes, then
close: a broken download); a route may also map to one bare response. Each request to a route takes the next
response; the last one repeats. Unscripted routes answer 404.
A new script renamed over FILE takes effect from the next request, its sequences from their start.

Every request is appended to the log as one JSON line (method, path, headers,
body) when it arrives, before any delay. The chosen port is printed as
"PORT <n>"; the server exits when its standard input closes.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, path, log_path):
        self.path = path
        self.identity = None
        self.reload_if_replaced()
        self.lock = threading.Lock()
        self.log = open(log_path, "a", encoding="utf-8")

    def reload_if_replaced(self):
        # A test swaps the script by renaming a new file over it: a new inode.
        st = os.stat(self.path)
        if (st.st_ino, st.st_mtime_ns) == self.identity:
            return
        with open(self.path, encoding="utf-8") as f:
            self.routes = json.load(f).get("routes", {})
        self.identity = (st.st_ino, st.st_mtime_ns)
        self.taken = {}

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def next_response(self, key):
        with self.lock:
            self.reload_if_replaced()
            sequence = self.routes.get(key)
            if isinstance(sequence, dict):
                sequence = [sequence]  # a single response needs no list
            if not sequence:
                return {"status": 404, "json": {"ok": False, "error": {"code": "NOT_SCRIPTED", "message": key}}}
            index = self.taken.get(key, 0)
            self.taken[key] = index + 1
            return sequence[min(index, len(sequence) - 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    scripted_date = None

    def log_message(self, *args):
        pass

    def date_time_string(self, timestamp=None):
        # A scripted Date stands for a server whose clock differs from ours.
        return self.scripted_date or super().date_time_string(timestamp)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        script = self.server.script
        script.record({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        response = script.next_response(f"{self.command} {self.path}")
        time.sleep(response.get("delay_ms", 0) / 1000.0)
        if "json" in response:
            payload = json.dumps(response["json"]).encode("utf-8")
        elif "file" in response:
            with open(response["file"], "rb") as f:
                payload = f.read()
        else:
            payload = response.get("body", "").encode("utf-8")
        headers = dict(response.get("headers", {}))
        self.scripted_date = headers.pop("Date", None)
        self.send_response(response.get("status", 200))
        self.send_header("Content-Type", response.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if "cut_after" in response:
            self.wfile.write(payload[:response["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_CONNECT = handle_any  # lets a test stand in for an HTTPS proxy and see the tunnel request


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, not the accept loop.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def exit_when_stdin_closes():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.script = Script(args.script, args.log)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
