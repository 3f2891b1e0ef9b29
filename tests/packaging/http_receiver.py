#!/usr/bin/env python3
"""A small HTTP receiver for the notifier checks, on the loopback address only.

usage: http_receiver.py DIR [LIFETIME_SECONDS]

Binds 127.0.0.1 on a free port, writes the port to DIR/port, and records every request as
DIR/req.N.json ({"method", "path", "headers", "body"}), written under another name and
renamed, so a reader never sees half a record. Answers 200 with an empty JSON object. Ends
by itself after LIFETIME_SECONDS (default 120), so it never outlives a check that died.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

out = sys.argv[1]
lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
count = 0
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def record(self):
        global count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            count += 1
            n = count
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": dict(self.headers.items()),
            "body": body.decode("utf-8", "replace"),
        }
        tmp = os.path.join(out, ".req.%d.tmp" % n)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(rec, f, ensure_ascii=False)
        os.rename(tmp, os.path.join(out, "req.%d.json" % n))
        reply = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = record
    do_PUT = record
    do_GET = record

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
tmp = os.path.join(out, ".port.tmp")
with open(tmp, "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(tmp, os.path.join(out, "port"))
threading.Timer(lifetime, server.shutdown).start()
server.serve_forever()
