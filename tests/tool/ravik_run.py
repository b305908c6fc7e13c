"""Runs the ravik binary for the tool tests (RAVIK names it) in a scratch working folder."""
import os
import subprocess
import tempfile

RAVIK = os.environ.get("RAVIK", "ravik")


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr


def ravik(*args, cwd, timeout=120, env=None):
    """env: variables set beside the test's own environment."""
    proc = subprocess.run([RAVIK, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=None if env is None else {**os.environ, **env})
    return Run(proc)


def scratch():
    return tempfile.TemporaryDirectory(prefix="ravik-tool-")


def leftovers(folder):
    """Files under folder whose names mark a temporary file of the tool."""
    found = []
    for root, _dirs, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files if f.startswith(".")]
    return found
