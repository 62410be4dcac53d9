"""quarro-mcp on the wire: exact input lines in, exact output lines out.

Every row runs the real binary with its standard input fed from the row's
lines and compares standard output byte for byte. No bridge is reachable
(QUARRO_BRIDGES points at a missing directory), and nothing here needs a mount.
"""

import json
import os
import subprocess
import tempfile

import pytest

from harness import names

BUILD_DIR = os.environ.get("QUARRO_BUILD_DIR", "")
MCP = os.path.join(BUILD_DIR, "mcp", "quarro-mcp")
LIMIT = names.MAX_MESSAGE_BYTES

INSTRUCTIONS = (
    "The quarro capability bridge can push a branch from an exported repository and open a pull "
    "request using the human's own credentials. It is a narrow bridge, not a general GitHub "
    "client: only `open_pr` is available, only paths under a live quarro export are accepted, "
    "and the branch must use an allowed prefix, differ from the default branch, and not already "
    "exist at a different commit. `repo` is the exported checkout, not the remote repository. A "
    "worktree under `coding/worktrees/` is not an export: pass the exported main checkout and "
    "the worktree's branch."
)
DESCRIPTION = (
    "Push a local branch from an exported repository and open a GitHub pull request. `repo` is "
    "the absolute agent-side path of a live quarro export (the exported checkout, not the remote "
    "repository); a subdirectory of the export is accepted. Worktrees under `coding/worktrees/` "
    "are not exports: if you developed in a worktree, pass the exported main checkout as `repo` "
    "and the worktree's branch name as `branch`; the branch is visible through the shared git "
    "directory. Preconditions: the export is live (run `quarro` in the project); the branch "
    "exists as a local ref in the exported checkout (it does not need to be checked out there); "
    "`origin` is the remote recorded when the export was created; the branch starts with feat/, "
    "fix/, docs/, chore/, refactor/, test/, perf/, build/, ci/ or style/; it is not the default "
    "branch; and it does not already exist on the remote at a different commit. The bridge "
    "pushes with the human's SSH credentials and creates the pull request with their `gh` "
    "login. Returns the pull-request URL."
)
NO_BRIDGE = (
    "no quarro bridge for this session \u2014 run `quarro` from the project checkout to expose it"
)


def compact(value):
    """Compact JSON with members sorted by code point (= UTF-8 byte order)."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def ok(id_text, result):
    return '{"id":' + id_text + ',"jsonrpc":"2.0","result":' + compact(result) + "}"


def err(id_text, code, message):
    return ('{"error":{"code":%d,"message":%s},"id":%s,"jsonrpc":"2.0"}'
            % (code, compact(message), id_text))


def run_mcp(data, env_extra=None, **kwargs):
    if not os.path.exists(MCP):
        pytest.fail(f"quarro-mcp not built at {MCP} (set QUARRO_BUILD_DIR)")
    env = dict(os.environ)
    env["QUARRO_BRIDGES"] = "/nonexistent/quarro-bridges"
    env.update(env_extra or {})
    return subprocess.run([MCP], input=data, capture_output=True, env=env, timeout=120,
                          **kwargs)


def lines_in(*lines):
    out = b""
    for line in lines:
        out += (line.encode() if isinstance(line, str) else line) + b"\n"
    return out


def ping(id_text):
    return '{"jsonrpc":"2.0","id":' + id_text + ',"method":"ping"}'


def initialize(params_text):
    return '{"jsonrpc":"2.0","id":1,"method":"initialize"' + params_text + "}"


def init_result(version):
    return ok("1", {
        "protocolVersion": version,
        "capabilities": {"resources": {"listChanged": False}, "tools": {"listChanged": False}},
        "serverInfo": {"name": "quarro", "version": "1.8.0"},
        "instructions": INSTRUCTIONS,
    })


def padded_ping(total):
    """A ping request of exactly `total` bytes (spaces inside the object)."""
    core = '{"id":1,"method":"ping"'
    return core + " " * (total - len(core) - 1) + "}"


TOOLS_LIST = {"tools": [{
    "name": "open_pr",
    "description": DESCRIPTION,
    "inputSchema": {
        "type": "object",
        "properties": {
            "repo": {"type": "string", "maxLength": 4096, "description": (
                "Absolute agent-side path of the live export (the exported checkout, not the "
                "remote repository). A subdirectory of the export is accepted. Worktrees under "
                "coding/worktrees/ are not exports; pass the exported main checkout as `repo` "
                "and the worktree's branch name as `branch`.")},
            "branch": {"type": "string", "maxLength": 200, "description": (
                "Local branch to push. It must exist as a local ref in the exported checkout "
                "(a branch checked out only in a worktree is fine), use an allowed prefix, and "
                "not be the default branch.")},
            "title": {"type": "string", "maxLength": 256,
                      "description": "Pull-request title (single line)."},
            "body": {"type": "string", "maxLength": 65536,
                     "description": "Pull-request body in Markdown."},
        },
        "required": ["repo", "branch", "title", "body"],
        "additionalProperties": False,
    },
    "annotations": {"title": "Open a pull request", "readOnlyHint": False,
                    "destructiveHint": False, "idempotentHint": False, "openWorldHint": True},
}]}

RESOURCES_LIST = {"resources": [{
    "uri": "quarro://exports",
    "name": "exports",
    "title": "Live quarro exports",
    "description": ("Read-only list of the live quarro exports: project name, agent-side path, "
                    "and host source when it can be resolved. Worktrees under coding/worktrees/ "
                    "are not exports."),
    "mimeType": "application/json",
}]}

TOOL_CALL = '{"id":%s,"method":"tools/call","params":%s}'
READ = '{"id":4,"method":"resources/read","params":%s}'

# (id, input lines, expected output lines)
WIRE_TABLE = [
    ("ping-id-7", [ping("7")], ['{"id":7,"jsonrpc":"2.0","result":{}}']),
    ("ping-id-string", [ping('"abc"')], [ok('"abc"', {})]),
    ("ping-id-null", [ping("null")], [ok("null", {})]),
    ("ping-id-zero-negative-big",
     [ping("0"), ping("-12"), ping("18446744073709551615")],
     [ok("0", {}), ok("-12", {}), ok("18446744073709551615", {})]),
    ("ping-id-float", [ping("1.5")], [ok("1.5", {})]),
    ("ping-id-bool", [ping("true"), ping("false")], [ok("true", {}), ok("false", {})]),
    ("ping-id-array", [ping('[1,"a",null]')], [ok('[1,"a",null]', {})]),
    ("ping-id-object-sorted", [ping('{"z":1,"\u00e9":[{"b":2,"a":1}],"A":0}')],
     [ok('{"A":0,"z":1,"\u00e9":[{"a":1,"b":2}]}', {})]),
    ("ping-id-unicode-string", [ping('"\\u00e9\u00e8"')], [ok('"\u00e9\u00e8"', {})]),
    ("jsonrpc-member-ignored", ['{"jsonrpc":"1.0","id":1,"method":"ping"}',
                                '{"id":2,"method":"ping"}'],
     [ok("1", {}), ok("2", {})]),
    ("notification-unknown-method", ['{"jsonrpc":"2.0","method":"no/such/method"}'], []),
    ("notification-ping", ['{"method":"ping"}'], []),
    ("notification-tools-call-never-answered",
     ['{"method":"tools/call","params":{"name":"open_pr","arguments":{}}}'], []),
    ("initialized-without-id", ['{"jsonrpc":"2.0","method":"notifications/initialized"}'], []),
    ("initialized-with-id", ['{"jsonrpc":"2.0","id":5,"method":"notifications/initialized"}'], []),
    ("cancelled-notification",
     ['{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}}'], []),
    ("cancelled-with-id", ['{"id":6,"method":"notifications/cancelled"}'],
     [err("6", -32601, "method not found: 'notifications/cancelled'")]),
    ("empty-array", ["[]"], []),
    ("batch-number-then-ping", ['[1,{"id":1,"method":"ping"}]'],
     ["[" + err("null", -32600, "invalid request") + "," + ok("1", {}) + "]"]),
    ("batch-mixed",
     ['[{"method":"ping"},{"id":"a","method":"ping"},[{"id":2,"method":"ping"}],"x",'
      '{"id":3,"method":"Ping"},{"id":4,"method":"notifications/initialized"},'
      '{"id":5,"method":"prompts/list"}]'],
     ["[" + ok('"a"', {}) + "," + err("null", -32600, "invalid request") + ","
      + err("null", -32600, "invalid request") + ","
      + err("3", -32601, "method not found: 'Ping'") + "," + ok("5", {"prompts": []}) + "]"]),
    ("batch-only-notifications", ['[{"method":"ping"},{"method":"notifications/initialized"}]'],
     []),
    ("batch-of-one", ['[{"id":1,"method":"ping"}]'], ["[" + ok("1", {}) + "]"]),
    ("not-an-object", ["1", '"ping"', "null"], [err("null", -32600, "invalid request")] * 3),
    ("parse-errors", ["{", '{"id":1}{"id":2}', "[1,]", "\v", "\ufeff{}"],
     [err("null", -32700, "parse error")] * 5),
    ("invalid-utf8", [b'{"id":"\xff","method":"ping"}'], [err("null", -32700, "parse error")]),
    ("nul-bytes-then-ping",
     [b'{"id":"a\x00b","method":"ping"}', b'{"id":1,"method":"ping"}\x00', b'\x00' + ping("3").encode(),
      b"\x00", ping("2")],
     [err("null", -32700, "parse error")] * 4 + [ok("2", {})]),
    ("blank-lines", ["", "   ", "\t \r", "\f", ping("1")], [ok("1", {})]),
    ("crlf", [ping("1") + "\r"], [ok("1", {})]),
    ("exact-limit-then-ping", [padded_ping(LIMIT), ping("2")], [ok("1", {}), ok("2", {})]),
    ("over-limit-then-ping", [padded_ping(LIMIT + 1), ping("2")],
     [err("null", -32700, "request too large"), ok("2", {})]),
    ("far-over-limit-then-ping", ["x" * (3 * LIMIT + 17), ping("2")],
     [err("null", -32700, "request too large"), ok("2", {})]),
    ("method-capitalised", ['{"id":1,"method":"Ping"}'],
     [err("1", -32601, "method not found: 'Ping'")]),
    ("method-unknown", ['{"id":1,"method":"tools/List"}', '{"id":2,"method":""}'],
     [err("1", -32601, "method not found: 'tools/List'"),
      err("2", -32601, "method not found: ''")]),
    ("method-number", ['{"id":1,"method":5}'], [err("1", -32601, "method not found: 5")]),
    ("method-missing", ['{"id":1}'], [err("1", -32601, "method not found: None")]),
    ("method-null", ['{"id":1,"method":null}'], [err("1", -32601, "method not found: null")]),
    ("method-object", ['{"id":1,"method":{"b":true,"a":[1.5]}}'],
     [err("1", -32601, 'method not found: {"a":[1.5],"b":true}')]),
    ("initialize-2024-11-05", [initialize(',"params":{"protocolVersion":"2024-11-05"}')],
     [init_result("2024-11-05")]),
    ("initialize-2025-03-26", [initialize(',"params":{"protocolVersion":"2025-03-26"}')],
     [init_result("2025-03-26")]),
    ("initialize-2025-06-18", [initialize(',"params":{"protocolVersion":"2025-06-18"}')],
     [init_result("2025-06-18")]),
    ("initialize-2025-11-25", [initialize(',"params":{"protocolVersion":"2025-11-25"}')],
     [init_result("2025-11-25")]),
    ("initialize-other-version", [initialize(',"params":{"protocolVersion":"2099-01-01"}')],
     [init_result("2025-06-18")]),
    ("initialize-no-params", [initialize("")], [init_result("2025-06-18")]),
    ("initialize-params-not-object", [initialize(',"params":"2024-11-05"')],
     [init_result("2025-06-18")]),
    ("initialize-version-not-string", [initialize(',"params":{"protocolVersion":20241105}')],
     [init_result("2025-06-18")]),
    ("tools-list", ['{"id":2,"method":"tools/list"}'], [ok("2", TOOLS_LIST)]),
    ("prompts-list", ['{"id":2,"method":"prompts/list"}'], [ok("2", {"prompts": []})]),
    ("resources-list", ['{"id":2,"method":"resources/list"}'], [ok("2", RESOURCES_LIST)]),
    ("tools-call-checks",
     ['{"id":1,"method":"tools/call"}',
      TOOL_CALL % ("2", "[]"),
      TOOL_CALL % ("3", '{"arguments":{}}'),
      TOOL_CALL % ("4", '{"name":"open_pr "}'),
      TOOL_CALL % ("5", '{"name":"open_pr"}'),
      TOOL_CALL % ("6", '{"name":"open_pr","arguments":"{}"}')],
     [err("1", -32602, "params must be an object"),
      err("2", -32602, "params must be an object"),
      err("3", -32602, "unknown tool"),
      err("4", -32602, "unknown tool"),
      err("5", -32602, "arguments must be an object"),
      err("6", -32602, "arguments must be an object")]),
    ("tools-call-without-bridges", [TOOL_CALL % ('"c"', '{"name":"open_pr","arguments":{}}')],
     [ok('"c"', {"content": [{"type": "text", "text": NO_BRIDGE}], "isError": True})]),
    ("resources-read-checks",
     ['{"id":4,"method":"resources/read"}', READ % '"quarro://exports"', READ % "{}",
      READ % '{"uri":"quarro://exports/"}', READ % '{"uri":"quarro://Exports"}'],
     [err("4", -32602, "unknown resource")] * 5),
]


@pytest.mark.parametrize("lines,expected", [(r[1], r[2]) for r in WIRE_TABLE],
                         ids=[r[0] for r in WIRE_TABLE])
def test_wire_table(lines, expected):
    result = run_mcp(lines_in(*lines))
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout == lines_in(*expected)


def test_final_line_without_line_feed_is_processed():
    result = run_mcp(lines_in(ping("1")) + ping("2").encode())
    assert result.stdout == lines_in(ok("1", {}), ok("2", {}))


def test_over_long_final_line_without_line_feed():
    result = run_mcp(b"x" * (LIMIT + 1))
    assert result.returncode == 0
    assert result.stdout == lines_in(err("null", -32700, "request too large"))


def test_arguments_are_ignored():
    result = subprocess.run([MCP, "--help", "x"], input=lines_in(ping("1")),
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, lines_in(ok("1", {})), b"")


def test_version_alone_prints_the_version_line_without_reading_input():
    result = subprocess.run([MCP, "--version"], input=lines_in(ping("1")),
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"quarro-mcp 1.8.0\n", b"")


def test_each_response_is_flushed_before_the_next_line_is_read():
    proc = subprocess.Popen([MCP], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for n in range(3):
            proc.stdin.write(lines_in(ping(str(n))))
            proc.stdin.flush()
            assert proc.stdout.readline() == lines_in(ok(str(n), {}))
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        proc.wait()


def test_empty_input_exits_zero_silently():
    result = run_mcp(b"")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_reader_gone_is_a_quiet_end():
    """A closed standard output ends the program with status 0 (SIGPIPE is ignored)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run([MCP], input=lines_in(ping("1"), ping("2")), stdout=write_end,
                                stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (0, b"")


def test_write_error_is_reported_with_status_1():
    with open("/dev/full", "wb") as full:
        result = subprocess.run([MCP], input=lines_in(ping("1")), stdout=full,
                                stderr=subprocess.PIPE, timeout=60)
    assert result.returncode == 1
    assert result.stderr == b"quarro-mcp: No space left on device (os error 28)\n"


def test_no_response_no_write_error():
    """Lines that produce no response never touch standard output."""
    with open("/dev/full", "wb") as full:
        result = subprocess.run([MCP], input=lines_in("", '{"method":"ping"}', "[]"), stdout=full,
                                stderr=subprocess.PIPE, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")


def test_read_error_is_reported_with_status_1():
    with tempfile.TemporaryDirectory() as directory:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            result = subprocess.run([MCP], stdin=fd, capture_output=True, timeout=60)
        finally:
            os.close(fd)
    assert result.returncode == 1
    assert result.stderr == b"quarro-mcp: Is a directory (os error 21)\n"
    assert result.stdout == b""


def test_closed_standard_output_does_not_capture_a_later_descriptor():
    """With descriptor 1 closed at start, responses go nowhere rather than into a socket."""
    result = subprocess.run(
        [MCP], input=lines_in(TOOL_CALL % ("1", '{"name":"open_pr","arguments":{}}'), ping("2")),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
        preexec_fn=lambda: os.close(1))
    assert (result.returncode, result.stderr) == (0, b"")
