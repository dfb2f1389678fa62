#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the download tests: byte ranges, and
the ways real download hosts misbehave, chosen by path.

    range_server.py <port file> <log file>

It writes the payload to "<port file>.payload" and then its port to the port
file once it listens, and one line per request
to the log file: "<path> <Range header or ->".

    /file          the payload; honours "Range: bytes=N-" with 206
    /cut           like /file, but a request without a range gets the headers
                   of the whole payload and only its first part, then the
                   connection closes
    /norange       always the whole payload with 200
    /416           416 to every range request, the whole payload otherwise
    /status/<n>    status n and a short body
"""
import http.server
import os
import re
import sys

# A prime period, so a piece from the wrong offset never matches.
PAYLOAD = (bytes(range(251)) * 12600)[: 3 * 1024 * 1024 + 123]
CUT_AT = 1024 * 1024 + 5


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_payload(self, start):
        body = PAYLOAD[start:]
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(PAYLOAD) - 1, len(PAYLOAD)))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        return body

    def do_GET(self):
        rng = self.headers.get("Range")
        with open(sys.argv[2], "a") as log:
            log.write("%s %s\n" % (self.path, rng or "-"))
        match = re.fullmatch(r"bytes=(\d+)-", rng or "")
        start = int(match.group(1)) if match else 0
        path = self.path.split("?")[0]
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.send_response(code)
            self.send_header("Content-Length", "2")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"no")
            return
        if path == "/416" and rng:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(PAYLOAD))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if path == "/norange" or path == "/416":
            start = 0
        body = self.send_payload(start)
        if path == "/cut" and not rng:
            self.wfile.write(body[:CUT_AT])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that give up on an answer are part of the tests


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".payload", "wb") as f:
        f.write(PAYLOAD)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
