# The benchmark runs on the system tests' real parts: their fixtures (private
# mount namespace, tmpfs roots, test accounts, loopback github.com).
import importlib.util
import pathlib
import sys

_system = pathlib.Path(__file__).resolve().parents[2] / "tests" / "system"
sys.path.insert(0, str(_system))
_spec = importlib.util.spec_from_file_location("quarro_system_conftest", _system / "conftest.py")
_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_module)
globals().update({k: v for k, v in vars(_module).items() if not k.startswith("_")})
