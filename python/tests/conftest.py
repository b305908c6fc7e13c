"""Fixtures of the ravik tests: virtual cameras on the emulated bus of this process.

ctest runs each test file under umockdev-wrapper (tests/umockdev-run) in a working folder of
its own, where EPC cameras unpack their calibration package at the first open.
"""

import os

import pytest

import ravik
import ravik.sim

if os.environ.get("RAVIK_PY_REQUIRE_SIM") and not ravik.sim.available():
    raise RuntimeError("these tests must run under umockdev-wrapper (ctest does so)")


def pytest_collection_modifyitems(config, items):
    if ravik.sim.available():
        return
    skip = pytest.mark.skip(reason="needs umockdev-wrapper (run through ctest)")
    for item in items:
        if {"make_camera", "epc", "opt", "shared_epc"} & set(item.fixturenames):
            item.add_marker(skip)


@pytest.fixture
def make_camera():
    """make_camera(kind, scene=..., noise=..., fps=..., open=True) -> (virtual camera, Camera).

    The camera is closed and the virtual camera unplugged when the test ends.
    """
    made = []

    def make(kind="epc660", scene=None, noise=0.0, fps=60.0, open=True, **kw):
        vc = ravik.sim.add_camera(kind, scene=scene, noise=noise, fps=fps, **kw)
        cam = ravik.Camera(vc) if open else None
        made.append((vc, cam))
        return vc, cam

    yield make
    for vc, cam in made:
        if cam is not None:
            cam.close()
        vc.unplug()


@pytest.fixture
def epc(make_camera):
    """An EPC660 camera before a wall at 1.5 m."""
    return make_camera("epc660", scene=ravik.sim.wall(1.5))


@pytest.fixture
def opt(make_camera):
    """An OPT8241 camera before a wall at 1.2 m."""
    return make_camera("opt8241", scene=ravik.sim.wall(1.2))
