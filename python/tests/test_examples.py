"""The examples, run as a user runs them: python3 -m ravik.sim run EXAMPLE (a fresh emulated bus
of their own)."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """One working folder for the examples: the EPC calibration is unpacked there once."""
    return tmp_path_factory.mktemp("examples")


def run(cwd, *args, timeout=120):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    p = subprocess.run([sys.executable, "-m", "ravik.sim", "run", *args], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=timeout)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout


def example(name):
    return os.path.join(EXAMPLES, name)


def test_live_stats(workdir):
    out = run(workdir, "--scene", "wall:2.0", "--fps", "60", example("live_stats.py"),
              "--frames", "5")
    lines = out.splitlines()
    assert lines[0].startswith("RVK-E1-0001 (EPC660) at ")
    stats = [l for l in lines if l.startswith("frame ")]
    assert len(stats) == 5
    means = [float(l.split("mean ")[1].split()[0]) for l in stats]
    assert all(2.0 < m < 2.2 for m in means)


def test_depth_figure(workdir):
    image = pytest.importorskip("matplotlib.image")
    out = run(workdir, "--scene", "box", example("depth_figure.py"), "--out", "fig.png")
    assert "wrote fig.png" in out
    fig = image.imread(str(workdir / "fig.png"))
    assert fig.shape[0] > 200 and fig.shape[1] > 500


@pytest.mark.parametrize("kind", ["epc660", "opt8241"])
def test_point_cloud(workdir, kind):
    o3d = pytest.importorskip("open3d")
    out = run(workdir, "--kind", kind, "--scene", "box", example("point_cloud.py"),
              "--out", kind + ".ply")
    assert "wrote %s.ply" % kind in out
    cloud = o3d.io.read_point_cloud(str(workdir / (kind + ".ply")))
    assert len(cloud.points) > 10000 and cloud.has_colors()


def test_run_passes_the_exit_status_and_arguments(tmp_path):
    script = tmp_path / "s.py"
    script.write_text("import sys, ravik\nprint(len(ravik.devices()), sys.argv[1:])\n"
                      "sys.exit(3)\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    p = subprocess.run([sys.executable, "-m", "ravik.sim", "run", "--cameras", "2", str(script),
                        "a", "--b"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 3 and p.stdout.strip() == "2 ['a', '--b']"


def test_run_refuses_a_wrong_scene(tmp_path):
    p = subprocess.run([sys.executable, "-m", "ravik.sim", "run", "--scene", "cube:1",
                        "x.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert p.returncode == 2 and "scene" in p.stderr
