#!/usr/bin/env python3
"""A web server for the HTTPS tests: Python's http.server behind its ssl module.

Prints the port it listens on (a line on standard output), then serves until it is killed.
Modes:
  files       serves the files of --root
  short-body  answers every GET with Content-Length: 30000 and closes after 10000 body bytes
  slow-body   answers every GET with 3000 body bytes ("0123456789" over and over), sent in
              pieces of 100 bytes 20 ms apart
  stalled-body  answers every GET with Content-Length: 3000, sends 1000 body bytes and then
              nothing more, keeping the connection until the client ends it
  plain-http  speaks no TLS: answers whatever arrives with a plain "400 Bad Request" at once,
              as a web server does that reads a TLS greeting as a broken request
  close-body  answers every GET with 5000 body bytes and no Content-Length, then ends the
              session with its close_notify and closes
  bare-close-body  the same, but closes the TCP connection without close_notify
  redirect-to-http  answers every GET with 301 and Location: http://localhost/plain.txt
  partial-record  answers the first GET with one TLS record (Content-Length 5, "hello"), of
              which it sends the first third at once, the second third once the file
              <root>/part2 exists, the rest once <root>/part3 exists
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import time


class ShortBodyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", "30000")
        self.end_headers()
        self.wfile.write(b"x" * 10000)
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


class SlowBodyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"0123456789" * 300
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        for start in range(0, len(body), 100):
            time.sleep(0.02)
            self.wfile.write(body[start:start + 100])
            self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


class StalledBodyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "3000")
        self.end_headers()
        self.wfile.write(b"s" * 1000)
        self.wfile.flush()
        try:
            self.request.recv(1)  # until the client ends the connection
        except OSError:
            pass
        self.close_connection = True

    def log_message(self, *args):
        pass


class CloseBodyHandler(http.server.BaseHTTPRequestHandler):
    notify = True

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(b"c" * 5000)
        self.wfile.flush()
        self.close_connection = True
        if self.notify:
            try:
                self.request.unwrap().close()  # close_notify, then the TCP close
            except (ssl.SSLError, OSError):
                pass

    def log_message(self, *args):
        pass


class RedirectToHttpHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(301)
        self.send_header("Location", "http://localhost/plain.txt")
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.close_connection = True

    def log_message(self, *args):
        pass


class BareCloseBodyHandler(CloseBodyHandler):
    notify = False  # http.server's own close sends no close_notify


class PartialRecordHandler(socketserver.BaseRequestHandler):
    """TLS by hand over memory buffers, so that one record can leave in parts."""
    context = None
    trigger_dir = "."

    def handle(self):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context.wrap_bio(incoming, outgoing, server_side=True)
        conn = self.request

        def flush():
            data = outgoing.read()
            if data:
                conn.sendall(data)

        def more():
            flush()
            data = conn.recv(65536)
            if not data:
                raise OSError("closed")
            incoming.write(data)

        try:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    more()
            flush()
            request = b""
            while b"\r\n\r\n" not in request:
                try:
                    request += tls.read(65536)
                except ssl.SSLWantReadError:
                    more()
            flush()
            tls.write(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
            record = outgoing.read()
            third = len(record) // 3
            conn.sendall(record[:third])
            for part, data in (("part2", record[third:2 * third]), ("part3", record[2 * third:])):
                for _ in range(6000):  # at most a minute
                    if os.path.exists(os.path.join(self.trigger_dir, part)):
                        break
                    time.sleep(0.01)
                conn.sendall(data)
            conn.recv(1)  # until the client ends the connection
        except (ssl.SSLError, OSError):
            pass


class PlainAnswerHandler(socketserver.BaseRequestHandler):
    def handle(self):
        if self.request.recv(4096):
            self.request.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n"
                                 b"Content-Length: 12\r\n\r\nBad request\n")


def tls_server(base, context):
    """The server class `base`, whose connections speak TLS: each handshake runs in the
    connection's own thread, so that a client that fails it holds up nobody else."""

    class Server(base):
        daemon_threads = True
        allow_reuse_address = True

        def finish_request(self, request, client_address):
            try:
                request = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused our certificate, or went away
            super().finish_request(request, client_address)

    return Server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root", default=".")
    parser.add_argument("--mode", default="files",
                        choices=["files", "short-body", "slow-body", "stalled-body", "plain-http",
                                 "close-body", "bare-close-body", "partial-record",
                                 "redirect-to-http"])
    options = parser.parse_args()

    address = ("127.0.0.1", options.port)
    if options.mode == "partial-record":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        PartialRecordHandler.context = context
        PartialRecordHandler.trigger_dir = options.root
        server_class = type("Server", (socketserver.ThreadingTCPServer,),
                            {"daemon_threads": True, "allow_reuse_address": True})
        server = server_class(address, PartialRecordHandler)
    elif options.mode == "plain-http":
        server_class = type("Server", (socketserver.ThreadingTCPServer,),
                            {"daemon_threads": True, "allow_reuse_address": True})
        server = server_class(address, PlainAnswerHandler)
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        if options.mode == "files":
            def handler(*args, **kwargs):
                return http.server.SimpleHTTPRequestHandler(*args, directory=options.root, **kwargs)
        else:
            handler = {"short-body": ShortBodyHandler, "slow-body": SlowBodyHandler,
                       "stalled-body": StalledBodyHandler, "close-body": CloseBodyHandler,
                       "bare-close-body": BareCloseBodyHandler,
                       "redirect-to-http": RedirectToHttpHandler}[options.mode]
        server = tls_server(http.server.ThreadingHTTPServer, context)(address, handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
