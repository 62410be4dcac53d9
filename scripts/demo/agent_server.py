"""A stand-in for the OpenCode agent server, which needs a model: it answers
GET /api/info on 127.0.0.1 behind HTTP basic authentication (user opencode),
which is all `quarro` asks of the server before it opens the chat."""

import base64
import http.server
import secrets
import socketserver
import threading


class AgentServer:
    def __init__(self):
        self.password = secrets.token_urlsafe(18)
        expected = "Basic " + base64.b64encode(f"opencode:{self.password}".encode()).decode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                good = (self.headers.get("Authorization") == expected
                        and self.path == "/api/info")
                body = b'{"version":"stand-in"}' if good else b""
                self.send_response(200 if good else 401)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = socketserver.TCPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
