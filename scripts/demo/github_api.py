"""A small GitHub API of the demo's own for the real gh.

gh sends plain HTTP over the unix socket named by `http_unix_socket` in its
configuration, even for https://github.com; this server answers there what gh
2.x asks for `gh auth status`, `gh pr list` and `gh pr create`, and keeps the
pull requests it created in memory. Nothing leaves the machine.
"""

import json
import os
import re
import socketserver
import threading
from http.server import BaseHTTPRequestHandler

TOKEN = "gho_quarrodemotoken"


class GithubApi:
    def __init__(self, socket_path, login):
        self.socket_path = socket_path
        self.login = login
        self.pulls = []  # dicts: repository, head, base, title, url
        self.lock = threading.Lock()
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, code, payload):
                data = json.dumps(payload).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("X-Oauth-Scopes", "repo, read:org")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def authorized(self):
                if self.headers.get("Authorization", "") == f"token {TOKEN}":
                    return True
                self.reply(401, {"message": "Bad credentials"})
                return False

            def do_GET(self):
                if self.authorized():
                    self.reply(200 if self.path in ("/", "/api/v3/") else 404, {})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(length) or b"{}")
                if not self.authorized():
                    return
                match = re.search(r"(?:query|mutation)\s+(\w+)", body.get("query", ""))
                with api.lock:
                    data = api.answer(match.group(1) if match else "",
                                      body.get("variables") or {})
                self.reply(200, {"data": data})

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

            def get_request(self):
                connection, _ = super().get_request()
                return connection, ("unix", 0)

        self.server = Server(socket_path, Handler)
        os.chmod(socket_path, 0o666)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, operation, variables):
        if operation == "UserCurrent":
            return {"viewer": {"login": self.login}}
        if operation == "RepositoryInfo":
            self.repository_name = variables.get("name", "")
            return {"repository": {"id": "R_1", "name": variables.get("name"),
                                   "owner": {"login": variables.get("owner")},
                                   "hasIssuesEnabled": True, "description": "",
                                   "hasWikiEnabled": False, "viewerPermission": "ADMIN",
                                   "defaultBranchRef": {"name": "main"}}}
        if operation in ("PullRequestList", "PullRequestForBranch"):
            repository = f"{variables.get('owner')}/{variables.get('repo')}"
            head = variables.get("headBranch") or variables.get("headRefName")
            nodes = [{"url": p["url"], "id": "PR_1", "number": int(p["url"].rsplit("/", 1)[1]),
                      "state": "OPEN", "baseRefName": p["base"], "headRefName": p["head"],
                      "isCrossRepository": False,
                      "headRepositoryOwner": {"id": "U_1", "login": self.login,
                                              "name": self.login}}
                     for p in self.pulls if p["repository"] == repository and p["head"] == head]
            return {"repository": {"pullRequests": {
                "totalCount": len(nodes), "nodes": nodes,
                "pageInfo": {"hasNextPage": False, "endCursor": ""}},
                "defaultBranchRef": {"name": "main"}}}
        if operation == "PullRequestCreate":
            given = variables["input"]
            number = len(self.pulls) + 1
            repository = f"{self.login}/{getattr(self, 'repository_name', '')}"
            url = f"https://github.com/{repository}/pull/{number}"
            self.pulls.append({"repository": repository, "head": given["headRefName"],
                               "base": given["baseRefName"], "title": given["title"],
                               "url": url})
            return {"createPullRequest": {"pullRequest": {"id": f"PR_{number}", "url": url}}}
        return {}

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        os.unlink(self.socket_path)


def write_gh_config(directory, api_socket, login):
    """config.yml pointing gh at the API socket, hosts.yml with a token for
    github.com (both 0600; the caller sets the owner)."""
    config = os.path.join(directory, "config.yml")
    hosts = os.path.join(directory, "hosts.yml")
    with open(config, "w") as out:
        out.write(f"http_unix_socket: {api_socket}\n")
    with open(hosts, "w") as out:
        out.write(f"github.com:\n    user: {login}\n    oauth_token: {TOKEN}\n"
                  "    git_protocol: ssh\n")
    for path in (config, hosts):
        os.chmod(path, 0o600)
    return [config, hosts]
