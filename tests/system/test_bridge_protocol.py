"""The bridge's wire protocol on a real socket, as the agent: the edges of the
request line and the error table, the audit log, and a stream of hostile
clients after which the bridge still answers and holds no more descriptors
than before."""

import json
import os

import pytest

from bridge_helpers import Bridge, exchange, make_bridge_dirs, run_as_user
from harness import names

MIB = names.MAX_MESSAGE_BYTES  # the longest request line


def error(code, message, request_id=None):
    return (json.dumps({"error": {"code": code, "message": message}, "id": request_id,
                        "jsonrpc": "2.0"}, separators=(",", ":")) + "\n").encode()


@pytest.fixture
def bridge(users, agent_roots, human_tmp, binaries):
    bridge_dir = make_bridge_dirs(agent_roots.coding, users.human, users.agent)
    b = Bridge(binaries.quarro_bridge, users.human, bridge_dir / "bridge-90.sock",
               users.agent.uid, users.agent.gid, agent_roots.coding, human_tmp / "bridge.log")
    b.bridge_dir = bridge_dir
    try:
        b.wait_listening()
        yield b
    finally:
        assert b.stop() == 0


def send(users, bridge, data):
    return exchange(users.agent, bridge.socket_path, data)


def padded_ping(size):
    """A ping request of exactly `size` bytes."""
    head = b'{"id":1,"method":"ping","pad":"'
    return head + b"x" * (size - len(head) - 2) + b'"}'


@pytest.mark.parametrize("request_bytes, answer", [
    (b"", error(-32700, "parse error")),
    (b'{"id":1}{"id":2}\n', error(-32700, "parse error")),
    (b'{"id":1,"method":"ping"', error(-32700, "parse error")),
    (b"[1,2]\n", error(-32600, "invalid request")),
    (b'{"method":"ping"}\n', b""),
    (b'{"method":"tools/call","params":{"name":"open_pr","arguments":{}}}\n', b""),
    (b'{"id":null,"method":"ping"}\n', b'{"id":null,"jsonrpc":"2.0","result":{}}\n'),
    (b'{"id":1,"method":"ping"}', b'{"id":1,"jsonrpc":"2.0","result":{}}\n'),
    (b'{"id":7,"method":"tools/list"}\n', error(-32601, "method not found: 'tools/list'", 7)),
    (b'{"id":7}\n', error(-32601, "method not found: None", 7)),
    (b'{"id":7,"method":5}\n', error(-32601, "method not found: 5", 7)),
    (b'{"id":"a","method":"tools/call"}\n', error(-32602, "params must be an object", "a")),
    (b'{"id":"a","method":"tools/call","params":{"name":"x","arguments":{}}}\n',
     error(-32602, "unknown tool", "a")),
    (b'{"id":"a","method":"tools/call","params":{"name":"open_pr"}}\n',
     error(-32602, "arguments must be an object", "a")),
    (b'{"id":1,"method":"ping"}\n{"id":2,"method":"ping"}\n',
     b'{"id":1,"jsonrpc":"2.0","result":{}}\n'),
])
def test_request_lines(users, bridge, request_bytes, answer):
    assert send(users, bridge, request_bytes) == answer
    # None of these reached the tool: no audit record.
    assert (bridge.bridge_dir / "audit.log").read_text() == ""


def test_the_size_limit_is_one_mebibyte_before_the_line_feed(users, bridge):
    assert send(users, bridge, padded_ping(MIB) + b"\n") == b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
    assert send(users, bridge, padded_ping(MIB + 1) + b"\n") == error(-32600, "request too large")
    assert send(users, bridge, padded_ping(3 * MIB)) == error(-32600, "request too large")


def test_a_call_that_reaches_the_tool_writes_one_audit_line_before_the_answer(users, bridge):
    request = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
               "params": {"name": "open_pr", "arguments": {"repo": "/tmp", "branch": "feat/x",
                                                           "title": "t", "body": ""}}}
    answer = send(users, bridge, json.dumps(request).encode() + b"\n")
    assert json.loads(answer)["error"] == {"code": -32000, "data": {"quarro": "not-exported"},
                                           "message": "not a live quarro export: /tmp"}
    [line] = (bridge.bridge_dir / "audit.log").read_text().splitlines()
    record = json.loads(line)
    assert list(record) == sorted(record)
    del record["time"]
    assert record == {"branch": "feat/x", "error": "not a live quarro export: /tmp",
                      "kind": "not-exported", "ok": False, "repo": "/tmp"}


HOSTILE = r"""
import socket, sys, time
path = sys.argv[1]

def connect():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(90)
    s.connect(path)
    return s

def answer(s):
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except ConnectionResetError:
        pass
    s.close()
    return out

# One client that connects and says nothing: the bridge waits out its 30 s
# read timeout, then drops it without an answer; everybody else queues.
silent = connect()
for i in range(40):
    s = connect()
    s.sendall(bytes(range(256)) * 4 + b"\n")               # garbage
    assert b"parse error" in answer(s)
for i in range(5):
    s = connect()
    try:
        s.sendall(b"{" * (2 * 1048576))                    # over-long, no line feed
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert b"request too large" in answer(s)
for i in range(40):
    s = connect()
    s.sendall(b'{"id":1,"method":"ping"}\n')
    s.close()                                              # gone before the answer
for i in range(40):
    s = connect()
    s.close()                                              # connect and close at once
for i in range(20):
    s = connect()
    s.sendall(b'{"id":1,"method":"ping"}')                 # half a line, then half-close
    s.shutdown(socket.SHUT_WR)
    assert answer(s) == b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
assert answer(silent) == b""
s = connect()
s.sendall(b'{"id":"last","method":"ping"}\n')
print(answer(s).decode(), end="")
"""


def test_hostile_clients_leave_the_bridge_answering_with_no_descriptor_leaked(users, bridge):
    assert send(users, bridge, b'{"id":0,"method":"ping"}\n')
    before = sorted(os.listdir(f"/proc/{bridge.pid}/fd"))
    result = run_as_user(users.agent, ["python3", "-c", HOSTILE, bridge.socket_path], timeout=180)
    assert result.stdout == '{"id":"last","jsonrpc":"2.0","result":{}}\n'
    assert sorted(os.listdir(f"/proc/{bridge.pid}/fd")) == before
    assert bridge.process.poll() is None
    # Dropped clients are no connection errors worth a log line.
    assert "connection error" not in bridge.log()
