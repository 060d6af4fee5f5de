#!/usr/bin/env python3
"""A loopback HTTPS server for the tests, with a certificate authority made for the run.

    https_server.py FOLDER [--files DIR] [--no-handshake]

Makes FOLDER/ca.pem (the authority the program is told to trust) and a server certificate for
the address 127.0.0.1 only, listens on 127.0.0.1 at a free port, prints "port N" and serves:

    /bytes/N            N pattern bytes with a Content-Length
    /stream/N           N pattern bytes without a length, ended by closing the connection
    /text/N             N bytes of lower-case letters (a to z, over and over) with a Content-Length
    /text-stream/N      the same without a length, ended by closing the connection
    /headers/N          a 200 whose head (status line, header lines and the empty line) is N bytes
    /cut/N/M            announces N bytes, sends M, closes
    /stall[/...]        announces 10 bytes and sends none until the client goes away
    /status/CODE        that status with a short body
    /echo               the request's headers, in order, as a JSON list of [name, value]
    /redirect/REST      302 to /REST on this server
    /redirect-http/REST 302 to http://127.0.0.1:PORT/REST
    /redirect-http-to/P/REST  302 to http://127.0.0.1:P/REST (another port)
    /files/NAME         the file NAME of --files, or 404
    /cut-files/M/NAME   the file NAME of --files, announced whole, cut off after M bytes

Every request is appended to FOLDER/requests.log as one JSON line {"path", "headers"} before it
is answered. With --no-handshake the port accepts connections and never answers them.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if os.path.exists(os.path.join(folder, "server.pem")):
        return
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vorn test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def pattern(n):
    return bytes(i % 251 for i in range(n))


def text(n):
    return (b"abcdefghijklmnopqrstuvwxyz" * (n // 26 + 1))[:n]


def head_of(size):
    """A 200's head of exactly `size` bytes, filled with header lines of at most 1000 bytes."""
    first = b"HTTP/1.1 200 OK\r\n"
    last = b"Content-Length: 2\r\nConnection: close\r\n\r\n"
    lines = []
    left = size - len(first) - len(last)
    while left > 0:
        n = min(1000, left)
        if 0 < left - n < 20:  # leave the last line room for its name
            n = left - 20
        name = b"X-Fill-%05d: " % len(lines)
        lines.append(name + b"a" * (n - len(name) - 2) + b"\r\n")
        left -= n
    return first + b"".join(lines) + last


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def answer(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        server = self.server
        with server.log_lock, open(server.log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": list(self.headers.items())}) + "\n")
        parts = self.path.lstrip("/").split("/")
        kind, args = parts[0], parts[1:]
        if kind == "bytes":
            self.answer(200, pattern(int(args[0])))
        elif kind == "stream":
            self.answer(200, pattern(int(args[0])), length=False)
        elif kind == "text":
            self.answer(200, text(int(args[0])))
        elif kind == "text-stream":
            self.answer(200, text(int(args[0])), length=False)
        elif kind == "headers":
            self.wfile.write(head_of(int(args[0])) + b"ok")
            self.close_connection = True
        elif kind == "cut":
            self.send_response(200)
            self.send_header("Content-Length", args[0])
            self.end_headers()
            self.wfile.write(pattern(int(args[1])))
            self.close_connection = True
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            self.connection.settimeout(None)
            while self.connection.recv(1):  # until the client closes
                pass
        elif kind == "status":
            self.answer(int(args[0]), b"status " + args[0].encode())
        elif kind == "echo":
            self.answer(200, json.dumps(list(self.headers.items())).encode(),
                        headers=[("ETag", '"v1"'), ("X-Test", "one")])
        elif kind == "redirect":
            self.answer(302, headers=[("Location", "/" + "/".join(args))])
        elif kind == "redirect-http":
            port = server.server_address[1]
            self.answer(302, headers=[("Location", "http://127.0.0.1:%d/%s" % (port, "/".join(args)))])
        elif kind == "redirect-http-to" and args and args[0].isdigit():
            self.answer(302, headers=[("Location", "http://127.0.0.1:%s/%s" % (args[0], "/".join(args[1:])))])
        elif kind == "files" and server.files and len(args) == 1 and args[0] not in ("", ".", ".."):
            try:
                with open(os.path.join(server.files, args[0]), "rb") as f:
                    self.answer(200, f.read())
            except OSError:
                self.answer(404, b"not found")
        elif kind == "cut-files" and server.files and len(args) == 2 and args[1] not in ("", ".", ".."):
            try:
                with open(os.path.join(server.files, args[1]), "rb") as f:
                    body = f.read()
            except OSError:
                self.answer(404, b"not found")
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:int(args[0])])
            self.close_connection = True
        else:
            self.answer(404, b"not found")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, files):
        super().__init__(("127.0.0.1", 0), Handler)
        self.log_path = os.path.join(folder, "requests.log")
        self.log_lock = threading.Lock()
        self.files = files
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        # The handshake happens on the connection's own thread, so one silent client holds up no other.
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        pass  # a client that refused our certificate, or went away


def silent_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    held = []
    while True:
        held.append(listener.accept()[0])


def main():
    folder = sys.argv[1]
    files = sys.argv[sys.argv.index("--files") + 1] if "--files" in sys.argv else None
    if "--no-handshake" in sys.argv:
        silent_listener()
        return
    make_certificates(folder)
    open(os.path.join(folder, "requests.log"), "a").close()
    server = Server(folder, files)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
