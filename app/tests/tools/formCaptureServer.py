#!/usr/bin/python3
"""Captures request bodies for the multipart parser tests.

Usage: formCaptureServer.py <folder>

Listens on 127.0.0.1 (any free port), prints "PORT <n>" once it listens and
serves:
  GET /form.html   a page that posts a FormData (text fields, a binary file
                   Blob, an empty file and two "a[]" parts) to /upload
  POST /...        stores the body as <folder>/<k>.body and its Content-Type
                   as <folder>/<k>.type (k counts from 1), then prints
                   "BODY <k>"
"""
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
COUNT = [0]

# The binary file holds every byte value and delimiter look-alikes.
PAGE = b"""<!doctype html><html><body><script>
const bytes = new Uint8Array(256 * 3 + 16);
for (let i = 0; i < 256 * 3; ++i) bytes[i] = i % 256;
const tail = "\\r\\n--\\r\\n\\r\\n--x";
for (let i = 0; i < tail.length; ++i) bytes[256 * 3 + i] = tail.charCodeAt(i);
const form = new FormData();
form.append("title", "hello world");
form.append("note", "line one\\r\\nline two\\r\\n");
form.append("a[]", "1");
form.append("a[]", "2");
form.append("clip", new Blob([bytes.slice(0, 256 * 3 + tail.length)], {type: "application/octet-stream"}), "clip.bin");
form.append("empty", new Blob([], {type: "text/plain"}), "empty.txt");
fetch("/upload", {method: "POST", body: form});
</script></body></html>"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        COUNT[0] += 1
        k = COUNT[0]
        with open(os.path.join(FOLDER, "%d.body" % k), "wb") as f:
            f.write(body)
        with open(os.path.join(FOLDER, "%d.type" % k), "w") as f:
            f.write(self.headers.get("Content-Type", ""))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        print("BODY %d" % k, flush=True)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
