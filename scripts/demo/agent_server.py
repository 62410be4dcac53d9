"""A stand-in for the OpenCode agent server, which needs a model: it answers
GET /api/info on 127.0.0.1 behind HTTP basic authentication (user opencode),
which is all `quarro` asks of the server before it opens the chat."""

import base64
import http.server
import secrets
import socketserver
import threading


class AgentServer:
    """Answers GET /api/info with `status` when the basic authentication is
    opencode:<password>, 401 otherwise (a 302 goes to /login). Every request
    is kept in `requests` (the path as sent, whether it was authorised), and
    handed to `observe` before it is answered."""

    def __init__(self, password=None):
        self.password = secrets.token_urlsafe(18) if password is None else password
        self.status = 200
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
                status = server.status if authorised and sent_path == "/api/info" else 401
                body = b'{"version":"stand-in"}' if status == 200 else b""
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
