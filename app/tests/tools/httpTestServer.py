#!/usr/bin/python3
"""HTTP server for the application's HTTP client tests.

Listens on 127.0.0.1 (port 0: any free one), prints "PORT <n>" once it
listens, and serves:
  /echo...            200 with a JSON description of the request (any method;
                      HEAD gets the header only)
  /etag/<name>?tag=T  200 with ETag: T (the text as given, e.g. "abc" or W/"abc"),
                      304 when If-None-Match holds the same tag; the body
                      counts the full replies of that name
  /redirect?etag=T    302 to /echo, carrying ETag T
  /hang               reads the request and never answers
  /digest/...         Digest access authentication (MD5, qop=auth) with the
                      user and password given on the command line
  /requests           JSON list of [path, If-None-Match] of every request so far
  /axis-cgi/com/ptz.cgi
                      a PTZ camera's control: asks for the user and password
                      of the command line by the scheme given as third
                      argument ("basic" or "digest", default "digest");
                      knows the presets 1 to 3 and the names in PRESET_NAMES
                      and answers 404 for others
  /ptz-requests       JSON list of [query, scheme, user] of every authorized
                      PTZ request so far
"""
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER = sys.argv[1] if len(sys.argv) > 1 else "user"
PASSWORD = sys.argv[2] if len(sys.argv) > 2 else "password"
PTZ_AUTH = sys.argv[3] if len(sys.argv) > 3 else "digest"
REALM = "kestrova-test"
PRESET_NAMES = {"home", "goal left", "Tor/Süd & Nord?#"}
PTZ_REQUESTS = []
NONCES = set()
LOCK = threading.Lock()
REQUESTS = []
COUNTS = {}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def opaque(tag):
    if tag is None:
        return None
    return tag[2:] if tag.startswith("W/") else tag


def parse_digest(header):
    fields = {}
    rest = header[len("Digest "):]
    while rest:
        rest = rest.lstrip(" ,")
        if "=" not in rest:
            break
        key, rest = rest.split("=", 1)
        if rest.startswith('"'):
            end = rest.index('"', 1)
            value, rest = rest[1:end], rest[end + 1:]
        else:
            value, _, rest = rest.partition(",")
        fields[key.strip()] = value.strip()
    return fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 304 and self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        with LOCK:
            REQUESTS.append([url.path, self.headers.get("If-None-Match")])
        if url.path.startswith("/echo"):
            description = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self.reply(200, json.dumps(description).encode(), [("Content-Type", "application/json")])
        elif url.path.startswith("/etag/"):
            tag = query.get("tag", ['"none"'])[0]
            # Weak comparison, as for GET (RFC 9110 13.1.2).
            if opaque(self.headers.get("If-None-Match")) == opaque(tag):
                self.reply(304, headers=[("ETag", tag)])
                return
            with LOCK:
                COUNTS[url.path] = COUNTS.get(url.path, 0) + 1
                count = COUNTS[url.path]
            self.reply(200, ("%s reply %d" % (url.path, count)).encode(), [("ETag", tag)])
        elif url.path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo"), ("ETag", query.get("etag", ['"r"'])[0])])
        elif url.path == "/hang":
            time.sleep(120)
        elif url.path.startswith("/digest/"):
            self.digest(body)
        elif url.path == "/axis-cgi/com/ptz.cgi":
            self.ptz(url.query)
        elif url.path == "/ptz-requests":
            with LOCK:
                self.reply(200, json.dumps(PTZ_REQUESTS).encode(), [("Content-Type", "application/json")])
        elif url.path == "/requests":
            with LOCK:
                self.reply(200, json.dumps(REQUESTS).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404, b"not found")

    def ptz(self, query):
        header = self.headers.get("Authorization", "")
        if PTZ_AUTH == "basic":
            expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            if header != expected:
                self.reply(401, b"basic required", [("WWW-Authenticate", 'Basic realm="%s"' % REALM)])
                return
        elif not self.digest_valid(header):
            self.digest_challenge()
            return
        with LOCK:
            PTZ_REQUESTS.append([query, header.split(" ", 1)[0], USER])
        fields = urllib.parse.parse_qs(query, keep_blank_values=True)
        number = fields.get("gotoserverpresetno", [None])[0]
        name = fields.get("gotoserverpresetname", [None])[0]
        if (number is not None and number in ("1", "2", "3")) or (name is not None and name in PRESET_NAMES):
            self.reply(200, b"")
        else:
            self.reply(404, b"no such preset")

    def digest_valid(self, header):
        if not header.startswith("Digest "):
            return False
        f = parse_digest(header)
        ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
        ha2 = md5("%s:%s" % (self.command, f.get("uri", "")))
        expected = md5(":".join([ha1, f.get("nonce", ""), f.get("nc", ""), f.get("cnonce", ""),
                                 f.get("qop", ""), ha2]))
        with LOCK:
            known = f.get("nonce") in NONCES
        return (known and f.get("username") == USER and f.get("uri") == self.path
                and f.get("response") == expected)

    def digest_challenge(self):
        nonce = secrets.token_hex(16)
        with LOCK:
            NONCES.add(nonce)
        challenge = 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"' % (
            REALM, nonce, secrets.token_hex(8))
        self.reply(401, b"digest required", [("WWW-Authenticate", challenge)])

    def digest(self, body):
        if self.digest_valid(self.headers.get("Authorization", "")):
            self.reply(200, b"digest ok " + body)
            return
        self.digest_challenge()

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any
    do_HEAD = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("PORT", "0"))), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
