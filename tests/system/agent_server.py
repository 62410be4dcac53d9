"""A stand-in for the OpenCode agent server, for the tests that need answers
the real `opencode serve` never gives (302, 404, 500, another
route, no answer): it answers GET /global/health, the route `quarro` probes for
today's OpenCode, on 127.0.0.1 behind HTTP basic authentication (user
opencode). The real server is in test_opencode_chat.py."""

import base64
import http.server
import secrets
import socketserver
import threading


class AgentServer:
    """Answers GET /global/health with `status` when the basic authentication
    is opencode:<password> (or, with `open_to_all`, to anyone), 401 otherwise
    (a 302 goes to /login). Every request is kept in `requests` (the path as
    sent, whether it was authorised), and handed to `observe` before it is
    answered."""

    ROUTE = "/global/health"

    def __init__(self, password=None):
        self.password = secrets.token_urlsafe(18) if password is None else password
        self.status = 200
        self.open_to_all = False
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                expected = "Basic " + base64.b64encode(
                    f"opencode:{server.password}".encode()).decode()
                authorised = self.headers.get("Authorization") == expected
                # The path as sent (self.path has a leading "//" collapsed).
                sent_path = self.requestline.split(" ")[1]
                request = {"path": sent_path, "authorised": authorised}
                server.requests.append(request)
                server.observe(request)
                admitted = authorised or server.open_to_all
                status = server.status if admitted and sent_path == server.ROUTE else 401
                body = b'{"healthy":true,"version":"stand-in"}' if status == 200 else b""
                self.send_response(status)
                if status == 302:
                    self.send_header("Location", "/login")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = socketserver.TCPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def observe(self, request):
        """Called for every request before it is answered; for subclasses."""

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
