"""The stand-ins of scripts/demo (GitHub's API for gh, the scripted model, the
process scan), which the system tests use as well: one copy of each, in the
demo; and the tests' own agent server stand-in. (The other way round, the demo uses this directory's harness package for
accounts, mounts, its namespace and processes.)"""

import os
import pathlib
import sys

DEMO_DIR = (pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
            / "scripts" / "demo")
if os.fspath(DEMO_DIR) not in sys.path:
    sys.path.append(os.fspath(DEMO_DIR))

from agent_server import AgentServer  # noqa: E402
from github_api import GithubApi, PullRequest  # noqa: E402
from proc_scan import processes_mentioning  # noqa: E402

__all__ = ["DEMO_DIR", "AgentServer", "GithubApi", "PullRequest", "processes_mentioning"]
