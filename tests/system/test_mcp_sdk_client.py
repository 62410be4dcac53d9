"""quarro-mcp under a real MCP client: the official TypeScript SDK's stdio client
(npm @modelcontextprotocol/sdk, pinned in tests/system/mcp_client/), which
checks every answer against the protocol's schemas.

The package is installed with `npm ci` (integrity-checked against the lock
file) into the build directory, not the source tree, the first time this test
runs. Without npm or node, or when the npm registry cannot be reached, the test
is skipped and says why.
"""

import json
import os
import shutil
import subprocess

import pytest

BUILD_DIR = os.environ.get("QUARRO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("QUARRO_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
MCP = os.path.join(BUILD_DIR, "mcp", "quarro-mcp")
CLIENT_SOURCE = os.path.join(SOURCE_DIR, "tests", "system", "mcp_client")
NO_CANDIDATE = ("no quarro bridge for this session \u2014 run `quarro` from the project "
                "checkout to expose it")
NETWORK_ERRORS = ("ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNREFUSED", "ECONNRESET",
                  "ENETUNREACH")


def install_client():
    """The client folder in the build directory with its node_modules; skips the
    test when npm cannot install it for want of npm or of the registry."""
    for tool in ("node", "npm"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed; the MCP SDK client needs node and npm")
    work = os.path.join(BUILD_DIR, "mcp-sdk-client")
    os.makedirs(work, exist_ok=True)
    for name in ("package.json", "package-lock.json", "client.mjs"):
        shutil.copyfile(os.path.join(CLIENT_SOURCE, name), os.path.join(work, name))
    stamp = os.path.join(work, "node_modules", ".package-lock.json")
    with open(os.path.join(work, "package-lock.json"), "rb") as lock:
        wanted = lock.read()
    marker = os.path.join(work, "installed-lock.json")
    if os.path.exists(stamp) and os.path.exists(marker):
        with open(marker, "rb") as f:
            if f.read() == wanted:
                return work
    result = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"],
                            cwd=work, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        if any(code in result.stderr for code in NETWORK_ERRORS):
            pytest.skip("the npm registry cannot be reached: "
                        + result.stderr.strip().splitlines()[-1])
        pytest.fail("npm ci failed:\n" + result.stderr)
    with open(marker, "wb") as f:
        f.write(wanted)
    return work


def test_sdk_client_accepts_the_server():
    if not os.path.exists(MCP):
        pytest.fail(f"quarro-mcp not built at {MCP} (set QUARRO_BUILD_DIR)")
    work = install_client()
    result = subprocess.run(["node", "client.mjs", MCP, "/nonexistent/quarro-bridges"],
                            cwd=work, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)

    assert report["serverVersion"] == {"name": "quarro", "version": "1.8.0"}
    assert report["serverCapabilities"] == {"resources": {"listChanged": False},
                                            "tools": {"listChanged": False}}
    assert report["instructions"].startswith("The quarro capability bridge can push a branch")
    assert report["ping"] == {}

    tools = report["tools"]["tools"]
    assert [tool["name"] for tool in tools] == ["open_pr"]
    assert tools[0]["inputSchema"]["required"] == ["repo", "branch", "title", "body"]
    assert tools[0]["inputSchema"]["additionalProperties"] is False
    assert tools[0]["annotations"]["openWorldHint"] is True

    assert [r["uri"] for r in report["resources"]["resources"]] == ["quarro://exports"]
    contents = report["exports"]["contents"]
    assert len(contents) == 1
    assert contents[0]["uri"] == "quarro://exports"
    assert contents[0]["mimeType"] == "application/json"
    assert isinstance(json.loads(contents[0]["text"])["exports"], list)

    assert report["call"] == {"content": [{"type": "text", "text": NO_CANDIDATE}],
                              "isError": True}
    assert report["unknownResource"]["code"] == -32602
    assert report["unknownResource"]["message"] == "MCP error -32602: unknown resource"
    assert report["serverStderr"] == ""
