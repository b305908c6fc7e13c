"""Where the module keeps an EPC camera's calibration files: a folder of each camera's own in
the user's cache by default, the folder of ravik.set_calibration_dir when given; a script run
from anywhere leaves nothing in its working folder."""

import os
import subprocess
import sys

import pytest

SCRIPT = """
import sys
import ravik
if len(sys.argv) > 1:
    ravik.set_calibration_dir(sys.argv[1])
with ravik.Camera() as cam:
    cam.snapshot()
"""


def run(work, env, *args):
    env = {k: v for k, v in env.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    script = work.parent / "open.py"
    script.write_text(SCRIPT)
    p = subprocess.run([sys.executable, "-m", "ravik.sim", "run", str(script), *args], cwd=work,
                       env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr


def calibrated(folder):
    names = os.listdir(folder)
    return "config.txt" in names and any(n.endswith("_10.bin") for n in names)


@pytest.mark.parametrize("var, below", [("XDG_CACHE_HOME", "ravik"), ("HOME", ".cache/ravik")])
def test_default_is_a_per_camera_folder_in_the_cache(tmp_path, var, below):
    work, base = tmp_path / "work", tmp_path / "base"
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "HOME")}
    env[var] = str(base)
    run(work, env)
    assert os.listdir(work) == []
    cams = os.listdir(base / below)
    assert len(cams) == 1 and cams[0].startswith("RVK-E1-0001-")
    assert calibrated(base / below / cams[0])


def test_set_calibration_dir_chooses_the_folder(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "xdg"))
    run(work, env, "cal")
    assert os.listdir(work) == ["cal"]
    assert calibrated(work / "cal")
    assert not (tmp_path / "xdg").exists()
