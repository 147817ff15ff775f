#!/usr/bin/env python3
"""Test HTTPS server: scripted responses and a served folder, on loopback.

Started by tests/support/https_server.cpp. Listens on an HTTPS port and a plain-HTTP port (both
chosen by the system), prints "ready <https port> <http port>" once both listen, and answers
each GET from the script file ({"routes": {path: answer}, "folder": path}), which the test may
replace at any time (it is read per request): a route, else a file of the served folder. Every request is appended to the requests file as one JSON line.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

args = None
requests_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *a):  # the test reads the requests file instead
        pass

    def record(self):
        entry = {
            "path": self.path,
            "tls": isinstance(self.connection, ssl.SSLSocket),
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        with requests_lock, open(args.requests, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def script(self):
        try:
            with open(args.routes) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def do_GET(self):
        self.record()
        script = self.script()
        routes = script.get("routes", {})
        route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
        if route is None and script.get("folder"):
            route = self.folder_route(script["folder"])
        if route is None:
            route = {"status": 404, "body": "not found\n"}
        self.answer(route)

    def folder_route(self, folder):
        root = os.path.realpath(folder)
        wanted = os.path.realpath(os.path.join(root, self.path.split("?", 1)[0].lstrip("/")))
        if not wanted.startswith(root + os.sep) or not os.path.isfile(wanted):
            return None
        return {"status": 200, "body_file": wanted}

    def answer(self, route):
        status = route.get("status", 200)
        self.send_response_only(status, route.get("reason"))
        self.send_header("Date", self.date_time_string())
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        body_file = route.get("body_file")
        body = route.get("body", "").encode()
        chunked = route.get("chunked", False)
        if status == 204 or status == 304:
            self.end_headers()
            return
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            size = os.path.getsize(body_file) if body_file else len(body)
            self.send_header("Content-Length", str(size))
        self.end_headers()
        source = open(body_file, "rb") if body_file else None
        pause = route.get("byte_pause_ms", 0) / 1000.0
        try:
            if pause > 0:
                self.trickle(body, pause)
                return
            while True:
                block = source.read(1 << 20) if source else body
                body = b""
                if not block:
                    break
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                else:
                    self.wfile.write(block)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        finally:
            if source:
                source.close()


    def trickle(self, body, pause):
        """Sends the body one byte at a time, `pause` seconds apart, as a release host that
        drips its answer would; the client's going away ends it."""
        for i in range(len(body)):
            time.sleep(pause)
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that stalls or
        # rejects the certificate holds up nobody else.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        except (ssl.SSLError, OSError):
            pass

    def handle_error(self, request, client_address):
        pass


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--requests", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure = Server(("127.0.0.1", 0), Handler)
    secure.tls_context = context
    plain = Server(("127.0.0.1", 0), Handler)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d %d" % (secure.server_address[1], plain.server_address[1]), flush=True)
    # Until the test ends this process; should the test die first, its orphan goes too.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)


if __name__ == "__main__":
    main()
