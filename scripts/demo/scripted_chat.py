#!/usr/bin/python3
"""The human's chat, replaced by one scripted turn: put on the human's PATH as
`opencode`, it takes the place of the OpenCode TUI that quarro becomes
(`opencode attach <url> --dir <agent-side path>`, the password in
OPENCODE_SERVER_PASSWORD). It sends one prompt to the real agent server, as
the TUI would, and shows what the agent did in the session; everything behind
the server (its agent loop, its MCP client, quarro-mcp, the bridge) is real, and
the model it talks to is scripted.

Settings (environment; the chat inherits quarro's):
  QUARRO_DEMO_PROMPT      the prompt
  QUARRO_DEMO_PAUSE       a directory: the chat creates `ready` in it and waits
                          (up to ten minutes) for `go` before it sends the prompt
  QUARRO_DEMO_TRANSCRIPT  a file that receives the session's messages as JSON
Exit status: 0 when the turn ran to its end, 1 when the server failed it.
"""

import base64
import json
import os
import sys
import time
import urllib.error
import urllib.request

# What `opencode --help` of opencode-ai 1.19.5 says about attaching (abridged),
# so that quarro picks the attach form.
HELP = """Commands:
  opencode [project]           start opencode tui                 [default]
  opencode attach <url>        attach to a running opencode server
"""
TURN_LIMIT = 600  # seconds
PAUSE_LIMIT = 600


def say(text):
    print(f"  [chat] {text}", flush=True)


def call(url, method, path, directory, body=None):
    user = os.environ.get("OPENCODE_SERVER_USERNAME", "opencode")
    token = base64.b64encode(f"{user}:{os.environ['OPENCODE_SERVER_PASSWORD']}".encode())
    request = urllib.request.Request(url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
    request.add_header("Authorization", "Basic " + token.decode())
    request.add_header("Content-Type", "application/json")
    request.add_header("x-opencode-directory", directory)
    with urllib.request.urlopen(request, timeout=TURN_LIMIT) as answer:
        return json.loads(answer.read() or b"null")


def pause(directory):
    open(os.path.join(directory, "ready"), "w").close()
    deadline = time.monotonic() + PAUSE_LIMIT
    while not os.path.exists(os.path.join(directory, "go")):
        if time.monotonic() > deadline:
            raise OSError(f"nobody created {directory}/go")
        time.sleep(0.05)


def main(argv):
    if argv[1:] == ["--help"]:
        sys.stderr.write(HELP)
        return 0
    if len(argv) != 5 or argv[1] != "attach" or argv[3] != "--dir":
        print("opencode (scripted chat): usage: opencode attach <url> --dir <project>",
              file=sys.stderr)
        return 2
    url, project = argv[2], argv[4]
    say(f"attached to the agent server {url}; project {project}")
    try:
        if os.environ.get("QUARRO_DEMO_PAUSE"):
            pause(os.environ["QUARRO_DEMO_PAUSE"])
        prompt = os.environ.get("QUARRO_DEMO_PROMPT", "Open a pull request.")
        session = call(url, "POST", "/session", project, {})
        say(f"session {session['id']}; the human types: {prompt}")
        call(url, "POST", f"/session/{session['id']}/message", project,
             {"parts": [{"type": "text", "text": prompt}]})
        messages = call(url, "GET", f"/session/{session['id']}/message", project)
        # The server keeps the project open, and with it the MCP servers it
        # started there (quarro-mcp, whose working directory is the export):
        # the chat lets it go, so that the export can be unmounted afterwards.
        call(url, "POST", "/instance/dispose", project)
    except (OSError, ValueError, KeyError, urllib.error.URLError) as error:
        print(f"opencode (scripted chat): {error}", file=sys.stderr, flush=True)
        return 1
    if os.environ.get("QUARRO_DEMO_TRANSCRIPT"):
        with open(os.environ["QUARRO_DEMO_TRANSCRIPT"], "w") as out:
            json.dump(messages, out)
    say("the turn has ended")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:  # a Ctrl-C meant for the whole demo
        sys.exit(130)
