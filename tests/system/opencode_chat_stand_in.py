#!/usr/bin/python3
"""A stand-in for the OpenCode chat that plays the agent's every MCP message and
move, for test_whole_road.py, which checks each message of the session; the
real OpenCode server with a scripted model is in test_opencode_agent_turn.py
and the demo.

`quarro` replaces itself by `opencode attach <url> --dir <agent-side path>`;
this program takes that place and plays the agent the way OpenCode would: it starts
`quarro-mcp` as the agent's account (through sudo, as OpenCode's server runs
it), speaks MCP to it like a real client (initialize, notifications/initialized,
tools/list, resources/list, resources/read quarro://exports, tools/call open_pr
and the notifications/cancelled OpenCode sends after every tool result), and
before the call commits a change on a branch in the export, as the agent.

Settings (environment; the chat inherits quarro's):
  QUARRO_DEMO_BRANCH      branch to open the pull request from (feat/demo-greeting)
  QUARRO_DEMO_COMMIT      "0": commit nothing, call open_pr on the branch as it is
  QUARRO_DEMO_REPO        the `repo` argument of open_pr (the project quarro named)
  QUARRO_DEMO_MCP         the quarro-mcp program (quarro-mcp, found on the agent's PATH)
  QUARRO_DEMO_AGENT       the agent's account (opencode-agent)
  QUARRO_DEMO_TRANSCRIPT  a file that receives every MCP line sent and received,
                          one JSON object per line: {"to": "server"|"client", "message": ...}
  QUARRO_SYSTEM_TEST_RUN  passed on to the agent's processes, so that a test run
                          recognises them
Exit status: 0 when the MCP session ran to its end (whatever open_pr answered),
1 when the server broke the protocol or could not be run.
"""

import json
import os
import select
import subprocess
import sys
import time

ANSWER_TIMEOUT = 120  # seconds; open_pr pushes and talks to GitHub


def say(text):
    print(f"  [agent] {text}", flush=True)


class ProtocolError(Exception):
    pass


class Session:
    """One MCP session over the server's standard input and output."""

    def __init__(self, argv, transcript):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd="/")
        self.transcript = transcript
        self.buffer = b""
        self.next_id = 1

    def record(self, to, message):
        if self.transcript:
            with open(self.transcript, "a") as out:
                out.write(json.dumps({"to": to, "message": message}) + "\n")

    def send(self, message):
        self.record("server", message)
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()

    def receive(self):
        deadline = time.monotonic() + ANSWER_TIMEOUT
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError("no answer within %d seconds" % ANSWER_TIMEOUT)
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                self.process.stdin.close()
                self.process.wait(30)
                errors = self.process.stderr.read().decode(errors="replace").strip()
                raise ProtocolError(f"quarro-mcp closed its output (exit status "
                                    f"{self.process.returncode}): {errors}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        self.record("client", message)
        return message

    def request(self, method, params=None):
        request_id = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        answer = self.receive()
        if answer.get("id") != request_id:
            raise ProtocolError(f"answer to {method} carries id {answer.get('id')!r}")
        if "error" in answer:
            raise ProtocolError(f"{method} failed: {answer['error']}")
        return request_id, answer["result"]

    def notify(self, method, params=None):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(30)
        errors = self.process.stderr.read().decode(errors="replace")
        return status, errors


def as_agent(agent, argv):
    """argv as the agent's account, through sudo (the login-like environment
    sudo gives it, plus the test run's marker)."""
    extra = []
    marker = os.environ.get("QUARRO_SYSTEM_TEST_RUN")
    if marker:
        extra.append(f"QUARRO_SYSTEM_TEST_RUN={marker}")
    return ["sudo", "-n", "-u", agent, "-H", "--", "env", *extra, *argv]


def agent_git(agent, repo, *args):
    argv = as_agent(agent, ["git", "-C", repo, "-c", "user.name=OpenCode agent",
                            "-c", "user.email=agent@localhost", *args])
    result = subprocess.run(argv, capture_output=True, text=True, cwd="/")
    if result.returncode != 0:
        raise ProtocolError(f"git {args[0]} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def commit_change(agent, repo, branch):
    agent_git(agent, repo, "switch", "-q", "-c", branch)
    name = "GREETING.md"
    # Written by the agent: through the export it is stored as the human's file.
    write = as_agent(agent, ["tee", os.path.join(repo, name)])
    subprocess.run(write, input="Hello from the agent.\n", text=True, check=True,
                   stdout=subprocess.DEVNULL, cwd="/")
    agent_git(agent, repo, "add", name)
    agent_git(agent, repo, "commit", "-q", "-m", "Add a greeting")
    return agent_git(agent, repo, "rev-parse", "HEAD")


def main(argv):
    if len(argv) != 5 or argv[1] != "attach" or argv[3] != "--dir":
        print("opencode (stand-in): usage: opencode attach <url> --dir <project>",
              file=sys.stderr)
        return 2
    url, project = argv[2], argv[4]
    agent = os.environ.get("QUARRO_DEMO_AGENT", "opencode-agent")
    branch = os.environ.get("QUARRO_DEMO_BRANCH", "feat/demo-greeting")
    mcp = os.environ.get("QUARRO_DEMO_MCP", "quarro-mcp")
    say(f"chat attached to the agent server {url}; project {project}")
    try:
        if os.environ.get("QUARRO_DEMO_COMMIT", "1") != "0":
            commit = commit_change(agent, project, branch)
            say(f"committed {commit[:12]} on {branch} in the export, as {agent}")

        session = Session(as_agent(agent, [mcp]), os.environ.get("QUARRO_DEMO_TRANSCRIPT"))
        _, info = session.request("initialize", {
            "protocolVersion": "2025-11-25", "capabilities": {},
            "clientInfo": {"name": "opencode-stand-in", "version": "0.0.0"}})
        session.notify("notifications/initialized")
        server = info.get("serverInfo", {})
        say(f"MCP server {server.get('name')} {server.get('version')}, "
            f"protocol {info.get('protocolVersion')}")

        _, tools = session.request("tools/list")
        say("tools: " + ", ".join(tool["name"] for tool in tools["tools"]))

        _, listed = session.request("resources/list")
        say("resources: " + ", ".join(item["uri"] for item in listed["resources"]))

        _, resource = session.request("resources/read", {"uri": "quarro://exports"})
        exports = json.loads(resource["contents"][0]["text"])["exports"]
        for export in exports:
            source = export["source"] or "not visible to the agent"
            say(f"export {export['name']}: {export['path']} (host: {source})")
        if not any(export["path"] == project for export in exports):
            raise ProtocolError(f"{project} is not among the live exports")

        repo = os.environ.get("QUARRO_DEMO_REPO", project)
        say(f"open_pr {repo} {branch} ...")
        call_id, result = session.request("tools/call", {"name": "open_pr", "arguments": {
            "repo": repo, "branch": branch, "title": "Add a greeting",
            "body": "The agent's greeting, opened through the quarro bridge.\n"}})
        session.notify("notifications/cancelled",
                       {"requestId": call_id, "reason": "the tool call has finished"})
        text = "\n".join(item.get("text", "") for item in result.get("content", []))
        if result.get("isError"):
            say(f"open_pr refused: {text}")
        else:
            say(f"open_pr: {json.loads(text)['url']}")

        # Nothing answers the notifications: the next line is this ping's.
        session.request("ping")
        status, errors = session.close()
        if status != 0 or errors:
            raise ProtocolError(f"quarro-mcp exited {status}: {errors.strip()}")
    except (ProtocolError, OSError, ValueError, KeyError, subprocess.SubprocessError) as error:
        print(f"opencode (stand-in): {error}", file=sys.stderr, flush=True)
        return 1
    say("chat ends")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
