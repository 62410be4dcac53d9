"""quarro-mcp's bridge client against stand-in bridges.

The real quarro-bridge is tested with its own suite; here each bridge is a small
unix-socket server in this test process that records the request line it gets
and answers with a canned line, so that every way a bridge can answer (or fail
to) is reached exactly. The whole road with the real bridge is a separate test.
"""

import contextlib
import json
import os
import pwd
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

import pytest

from harness import names

BUILD_DIR = os.environ.get("QUARRO_BUILD_DIR", "")
MCP = os.path.join(BUILD_DIR, "mcp", "quarro-mcp")
LIMIT = names.MAX_MESSAGE_BYTES


def agent_uid():
    """The agent account's uid where the machine has one, else nobody's."""
    try:
        return pwd.getpwnam(names.AGENT).pw_uid
    except KeyError:
        return pwd.getpwnam("nobody").pw_uid


ARGUMENTS = {"repo": "/var/lib/opencode-agent/coding/web", "branch": "feat/x", "body": "b"}
REQUEST_LINE = (b'{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":'
                b'{"body":"b","branch":"feat/x","repo":"/var/lib/opencode-agent/coding/web"},'
                b'"name":"open_pr"}}\n')

NO_CANDIDATE = ("no quarro bridge for this session \u2014 run `quarro` from the project "
                "checkout to expose it")
NONE_RUNNING = ("no running quarro bridge for this session \u2014 run `quarro` from the project "
                "checkout")
NOT_EXPORT = ("this repository is not a live quarro export; run `quarro` from the project "
              "checkout")


def not_exported(message):
    return json.dumps({"error": {"code": -32000, "data": {"quarro": "not-exported"},
                                 "message": message}, "id": 1, "jsonrpc": "2.0"},
                      separators=(",", ":"), sort_keys=True).encode() + b"\n"


SUCCESS_RESULT = {"content": [{"text": '{"url":"https://github.com/o/r/pull/1"}', "type": "text"}],
                  "isError": False}
SUCCESS = json.dumps({"id": 1, "jsonrpc": "2.0", "result": SUCCESS_RESULT},
                     separators=(",", ":"), sort_keys=True).encode() + b"\n"


class StandInBridge:
    """Listens on `path`; answers each connection with `answer` (bytes), or closes
    at once when `answer` is None. With `admit_uid`, a peer of another uid is
    closed without reading, as the real bridge does."""

    def __init__(self, path, answer, admit_uid=None):
        self.path = path
        self.answer = answer
        self.admit_uid = admit_uid
        self.requests = []
        self.peer_uids = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o777)
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                        struct.calcsize("3i"))
                _, uid, _ = struct.unpack("3i", creds)
                self.peer_uids.append(uid)
                if self.admit_uid is not None and uid != self.admit_uid:
                    continue
                conn.settimeout(30)
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                if self.answer is not None:
                    with contextlib.suppress(OSError):
                        conn.sendall(self.answer)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def dead_socket(path):
    """A socket file left behind by a bridge that is gone: connecting is refused."""
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


@pytest.fixture
def bridges_dir():
    directory = tempfile.mkdtemp(prefix="mcp-bridges-")
    os.chmod(directory, 0o755)
    started = []

    def bridge(relative, answer, admit_uid=None):
        path = os.path.join(directory, relative)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        b = StandInBridge(path, answer, admit_uid)
        started.append(b)
        return b

    bridge.directory = directory
    try:
        yield bridge
    finally:
        for b in started:
            b.stop()
        shutil.rmtree(directory)


def tool_call(bridges_directory, arguments=None, user=None, env_extra=None):
    """Runs quarro-mcp for one tools/call and returns the parsed `result`."""
    if not os.path.exists(MCP):
        pytest.fail(f"quarro-mcp not built at {MCP} (set QUARRO_BUILD_DIR)")
    request = {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
               "params": {"name": "open_pr",
                          "arguments": ARGUMENTS if arguments is None else arguments}}
    env = dict(os.environ)
    env["QUARRO_BRIDGES"] = bridges_directory
    env.update(env_extra or {})
    command = [MCP]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
    result = subprocess.run(command, input=json.dumps(request).encode() + b"\n",
                            capture_output=True, env=env, timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.split(b"\n")
    assert len(lines) == 2 and lines[1] == b""
    response = json.loads(lines[0])
    assert response["id"] == 3 and set(response) == {"id", "jsonrpc", "result"}
    return response["result"]


def failure(text):
    return {"content": [{"text": text, "type": "text"}], "isError": True}


def test_missing_bridges_directory():
    assert tool_call("/nonexistent/quarro-bridges") == failure(NO_CANDIDATE)


def test_empty_bridges_directory(bridges_dir):
    assert tool_call(bridges_dir.directory) == failure(NO_CANDIDATE)


def test_dead_socket_then_live_bridge(bridges_dir):
    dead_socket(os.path.join(bridges_dir.directory, "1000", "bridge-1.sock"))
    live = bridges_dir("1000/bridge-2.sock", SUCCESS)
    assert tool_call(bridges_dir.directory) == SUCCESS_RESULT
    assert live.requests == [REQUEST_LINE]


def test_only_dead_sockets(bridges_dir):
    dead_socket(os.path.join(bridges_dir.directory, "a.sock"))
    dead_socket(os.path.join(bridges_dir.directory, "1000", "bridge-9.sock"))
    assert tool_call(bridges_dir.directory) == failure(NONE_RUNNING)


def test_two_bridges_not_exported_one_worktree_hint(bridges_dir):
    hint = ("/var/lib/opencode-agent/coding/worktrees/x is a git worktree, not an export; pass "
            "the exported main checkout")
    first = bridges_dir("1000/bridge-1.sock", not_exported(hint))
    second = bridges_dir("1001/bridge-2.sock", not_exported("not exported by this human, "
                                                             "a much longer message than the hint "
                                                             "above, without the words"))
    assert tool_call(bridges_dir.directory) == failure(hint)
    assert first.requests == [REQUEST_LINE] and second.requests == [REQUEST_LINE]


def test_not_exported_everywhere_without_hint(bridges_dir):
    bridges_dir("1000/bridge-1.sock", not_exported("not here"))
    dead_socket(os.path.join(bridges_dir.directory, "1000", "bridge-2.sock"))
    assert tool_call(bridges_dir.directory) == failure(NOT_EXPORT)


def test_over_long_answer_ends_the_call(bridges_dir):
    first = bridges_dir("1000/bridge-1.sock", b"x" * (LIMIT + 1) + b"\n")
    second = bridges_dir("1000/bridge-2.sock", SUCCESS)
    assert tool_call(bridges_dir.directory) == failure("quarro bridge response is too large")
    assert first.requests == [REQUEST_LINE] and second.requests == []


def test_answer_of_exactly_the_limit_is_read(bridges_dir):
    body = SUCCESS.rstrip(b"\n")
    bridges_dir("b.sock", body + b" " * (LIMIT - len(body)) + b"\n")
    assert tool_call(bridges_dir.directory) == SUCCESS_RESULT


def test_symlink_named_like_a_socket_is_not_a_candidate(bridges_dir):
    live = bridges_dir("elsewhere/bridge", SUCCESS)
    os.symlink(live.path, os.path.join(bridges_dir.directory, "link.sock"))
    os.makedirs(os.path.join(bridges_dir.directory, "1000"))
    os.symlink(live.path, os.path.join(bridges_dir.directory, "1000", "link.sock"))
    assert tool_call(bridges_dir.directory) == failure(NO_CANDIDATE)
    assert live.requests == [] and live.peer_uids == []


def test_socket_two_levels_down_is_not_found(bridges_dir):
    deep = bridges_dir("1000/nested/bridge-1.sock", SUCCESS)
    assert tool_call(bridges_dir.directory) == failure(NO_CANDIDATE)
    assert deep.peer_uids == []


# (id, answer of the first bridge, expected result; a second, successful bridge
# must not be asked when the first decides)
DECIDING_ANSWERS = [
    ("invalid-json", b"{not json}\n", failure("quarro bridge sent invalid JSON")),
    ("not-an-object", b"[1,2]\n", failure("quarro bridge sent an invalid response")),
    ("error-message-null", b'{"error":{"code":-32602,"message":null},"id":1}\n',
     failure("None")),
    ("error-without-message", b'{"error":{"code":-32602},"id":1}\n',
     failure("quarro bridge error")),
    ("error-message", b'{"error":{"code":-32602,"message":"unknown tool"},"id":1}\n',
     failure("unknown tool")),
    ("refusal", b'{"id":1,"result":{"content":[{"text":"branch main is the default branch",'
                b'"type":"text"}],"isError":true}}\n',
     failure("branch main is the default branch")),
    ("refusal-without-text", b'{"id":1,"result":{"content":[],"isError":true}}\n',
     failure("quarro bridge failed")),
    ("no-result", b'{"id":1,"jsonrpc":"2.0"}\n', failure("quarro bridge returned no result")),
    ("result-passed-through", b'{"id":1,"result":{"isError":0,"z":[1],"a":"\xc3\xa9"}}',
     {"isError": 0, "z": [1], "a": "\u00e9"}),
]


@pytest.mark.parametrize("answer,expected", [(r[1], r[2]) for r in DECIDING_ANSWERS],
                         ids=[r[0] for r in DECIDING_ANSWERS])
def test_first_answer_decides(bridges_dir, answer, expected):
    bridges_dir("1000/bridge-1.sock", answer)
    second = bridges_dir("1000/bridge-2.sock", SUCCESS)
    assert tool_call(bridges_dir.directory) == expected
    assert second.requests == []


@pytest.mark.parametrize("answer", [None, b"\n", b""], ids=["closed", "empty-line", "nothing"])
def test_no_answer_moves_on(bridges_dir, answer):
    silent = bridges_dir("1000/bridge-1.sock", answer)
    bridges_dir("1000/bridge-2.sock", SUCCESS)
    assert tool_call(bridges_dir.directory) == SUCCESS_RESULT
    assert silent.requests == [REQUEST_LINE]


def test_connect_that_hangs_is_given_up(bridges_dir):
    """A bridge whose listen queue is full makes connect block; the client gives
    up after its connect timeout and asks the next bridge."""
    path = os.path.join(bridges_dir.directory, "1000", "bridge-1.sock")
    os.makedirs(os.path.dirname(path))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    fillers = []
    try:
        while True:
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            filler.setblocking(False)
            fillers.append(filler)
            try:
                filler.connect(path)
            except BlockingIOError:
                break
        live = bridges_dir("1000/bridge-2.sock", SUCCESS)
        assert tool_call(bridges_dir.directory) == SUCCESS_RESULT
        assert live.requests == [REQUEST_LINE]
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


def test_arguments_are_forwarded_unchanged(bridges_dir):
    """Arguments the schema would refuse (title missing, extra member) still reach
    the bridge, which decides."""
    bridge = bridges_dir("b.sock", b'{"id":1,"result":{"content":[{"text":"title is required",'
                                   b'"type":"text"}],"isError":true}}\n')
    arguments = {"repo": 7, "extra": {"\u00e9": [None, 1.5]}}
    assert tool_call(bridges_dir.directory, arguments) == failure("title is required")
    assert bridge.requests == [
        b'{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":'
        b'{"extra":{"\xc3\xa9":[null,1.5]},"repo":7},"name":"open_pr"}}\n']


def test_peer_uid_is_the_agents(bridges_dir):
    """Run as the agent, the client reaches a bridge that admits only the agent's
    uid; a bridge admitting someone else closes on it and the call moves on."""
    agent = agent_uid()
    wrong = bridges_dir("1000/bridge-1.sock", SUCCESS, admit_uid=0)
    right = bridges_dir("1000/bridge-2.sock", SUCCESS, admit_uid=agent)
    assert tool_call(bridges_dir.directory, user=agent) == SUCCESS_RESULT
    assert wrong.peer_uids == [agent] and wrong.requests == []
    assert right.peer_uids == [agent] and right.requests == [REQUEST_LINE]


def test_sockets_are_tried_in_component_order(bridges_dir):
    """"a/x.sock" comes before "a-x.sock" component by component (not in plain
    string order, where '-' sorts before '/')."""
    first = bridges_dir("a/x.sock", not_exported("one"))
    second = bridges_dir("a-x.sock", not_exported("two git worktree"))
    third = bridges_dir("b.sock", not_exported("three git worktree"))
    assert tool_call(bridges_dir.directory) == failure("three git worktree")
    assert [len(b.requests) for b in (first, second, third)] == [1, 1, 1]


NAMESPACE_RUNNER = r"""
import os, subprocess, sys
bridges_source, mcp = sys.argv[1], sys.argv[2]
if os.path.isdir("/var/lib/opencode-agent"):
    top = "/var/lib/opencode-agent"
else:
    top = "/var/lib"
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", top], check=True)
target = "/var/lib/opencode-agent/coding/.bridges"
os.makedirs(target)
subprocess.run(["mount", "--bind", bridges_source, target], check=True)
os.execv(mcp, [mcp])
"""


@pytest.mark.parametrize("setting", ["empty", "unset"])
def test_default_bridges_directory(bridges_dir, setting):
    """QUARRO_BRIDGES empty behaves as unset: the default directory is used. It is
    made a bind mount of the stand-ins' directory in a private mount namespace."""
    live = bridges_dir("1000/bridge-5.sock", SUCCESS)
    env = dict(os.environ)
    if setting == "empty":
        env["QUARRO_BRIDGES"] = ""
    else:
        env.pop("QUARRO_BRIDGES", None)
    request = {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
               "params": {"name": "open_pr", "arguments": ARGUMENTS}}
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "/usr/bin/python3", "-c",
         NAMESPACE_RUNNER, bridges_dir.directory, MCP],
        input=json.dumps(request).encode() + b"\n", capture_output=True, env=env, timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    assert json.loads(result.stdout)["result"] == SUCCESS_RESULT
    assert live.requests == [REQUEST_LINE]
