# A local HTTPS server for the desktop tools' tests: answers every GET with a small page.
# Arguments: CERTIFICATE KEY. Listens on a free loopback port and writes "ready PORT" to
# descriptor 3; runs until killed or its standard input ends.
import http.server
import os
import ssl
import sys
import threading


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>Local page</title><p>A page</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.write(3, ("ready %d\n" % server.server_address[1]).encode())
    while os.read(0, 256):
        pass


main()
