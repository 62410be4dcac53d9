"""A small GitHub API for the real gh, in place of GitHub's (for the tests and
the demo).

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
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler

TOKEN = "gho_quarrodemotoken"


@dataclass
class PullRequest:
    repository: str
    head: str
    base: str
    title: str
    body: str
    url: str


class GithubApi:
    """Serves on `socket_path` for the account `login`, accepting only
    `token`; `owner_name` is the display name of that account. Records the
    GraphQL operation names it was asked, in order, in `operations`; the
    pull requests it created are in `pulls`. With `create_prints_url` false,
    a created pull request comes back without its URL."""

    def __init__(self, socket_path, login, *, token=TOKEN, owner_name=None):
        self.socket_path = socket_path
        self.login = login
        self.owner_name = login if owner_name is None else owner_name
        self.pulls = []  # PullRequest, in the order created
        self.operations = []
        self.create_prints_url = True
        self.repository_name = ""  # of the last RepositoryInfo query (pr create asks it first)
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
                if self.headers.get("Authorization", "") == f"token {token}":
                    return True
                self.reply(401, {"message": "Bad credentials"})
                return False

            def do_GET(self):
                if not self.authorized():
                    return
                if self.path in ("/", "/api/v3/"):
                    return self.reply(200, {})
                return self.reply(404, {"message": "Not Found"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(length) or b"{}")
                if not self.authorized():
                    return
                match = re.search(r"(?:query|mutation)\s+(\w+)", body.get("query", ""))
                operation = match.group(1) if match else "?"
                with api.lock:
                    api.operations.append(operation)
                    data = api.answer(operation, body.get("variables") or {})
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
            nodes = [{"url": p.url, "id": "PR_1", "number": int(p.url.rsplit("/", 1)[1]),
                      "state": "OPEN", "baseRefName": p.base, "headRefName": p.head,
                      "isCrossRepository": False,
                      "headRepositoryOwner": {"id": "U_1", "login": self.login,
                                              "name": self.owner_name}}
                     for p in self.pulls if p.repository == repository and p.head == head]
            return {"repository": {"pullRequests": {
                "totalCount": len(nodes), "nodes": nodes,
                "pageInfo": {"hasNextPage": False, "endCursor": ""}},
                "defaultBranchRef": {"name": "main"}}}
        if operation == "PullRequestCreate":
            given = variables["input"]
            number = len(self.pulls) + 1
            repository = f"{self.login}/{self.repository_name}"
            url = f"https://github.com/{repository}/pull/{number}"
            self.pulls.append(PullRequest(repository, given["headRefName"],
                                          given["baseRefName"], given["title"],
                                          given.get("body", ""), url))
            shown = url if self.create_prints_url else ""
            return {"createPullRequest": {"pullRequest": {"id": f"PR_{number}", "url": shown}}}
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
