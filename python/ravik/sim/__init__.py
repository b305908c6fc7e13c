"""Virtual cameras for ravik: try the module, test and demonstrate without a camera.

A virtual camera sits on an emulated USB bus (umockdev) and renders frames from a scene, and
the library reaches it through the real libusb. The process must run under umockdev-wrapper;
the simplest way is to let ravik.sim start the script:

    python3 -m ravik.sim run my_script.py [ARGS...]           # one EPC660 camera, wall at 1.5 m
    python3 -m ravik.sim run --kind opt8241 --scene tilt:1.2:30 --noise 0.005 my_script.py

Inside such a process (or any under umockdev-wrapper) scripts place cameras themselves:

    import ravik, ravik.sim
    vc = ravik.sim.add_camera("epc660", scene=ravik.sim.wall(2.0), noise=0.002)
    with ravik.Camera(vc) as cam:
        d = cam.snapshot().distance()
        truth = vc.expected_distance()

ensure_emulated() at the top of a script starts it again under umockdev-wrapper when needed.
"""

import os
import shutil
import sys
import threading

from .. import _ravik
from .. import _sim
from .._sim import FAULTS, Scene, Testbed, VirtualCamera

KINDS = ("epc660", "epc635", "opt8241")

_lock = threading.Lock()
_testbed = None
_placed = {}  # bus -> cameras placed on it (a bus has 31 ports; unplugged cameras keep theirs)
PORTS_PER_BUS = 31


def available():
    """True when this process runs under umockdev-wrapper, so that cameras can be added."""
    return _sim.available()


def testbed():
    """The process's emulated bus (created on first use)."""
    global _testbed
    with _lock:
        if _testbed is None:
            if not _sim.available():
                raise RuntimeError(
                    "virtual cameras need the process to run under umockdev-wrapper: start the "
                    "script with `python3 -m ravik.sim run SCRIPT`, or call "
                    "ravik.sim.ensure_emulated() first")
            _testbed = Testbed()
        return _testbed


def add_camera(kind="epc660", scene=None, noise=0.0, fps=30.0, *, bus=None, port=None,
               address=None, serial=None, calibration=True):
    """Plugs a virtual camera in and returns it (a VirtualCamera).

    kind: 'epc660' (320 x 240), 'epc635' (160 x 60) or 'opt8241' (320 x 240). scene: a Scene
    (default: a wall at 1.5 m); noise: standard deviation of the distance noise in metres.
    fps: frames per second, 0 as fast as they are read. bus/port/address: where it appears
    (default: the next free port, from bus 1 on). calibration: an EPC camera stores its
    calibration package.
    """
    if kind not in KINDS:
        raise ValueError("kind must be one of %s, not %r" % (", ".join(KINDS), kind))
    if scene is None:
        scene = wall(1.5)
    if not isinstance(scene, Scene):
        raise TypeError("scene must be a ravik.sim.Scene (wall(), tilted_plane(), box(), ...)")
    if noise:
        scene = scene.with_noise(float(noise))
    tb = testbed()
    with _lock:
        if bus is None:
            bus = next(b for b in range(1, 256) if _placed.get(b, 0) < PORTS_PER_BUS)
        vc = tb.add_camera(kind, scene, float(fps), bus, port or 1, address or 2, serial,
                           calibration)
        _placed[vc.bus] = _placed.get(vc.bus, 0) + 1
    return vc


def plane(distance, reflectivity=0.5):
    """A flat plane square to the optical axis, distance metres ahead (the same as wall())."""
    return Scene.wall(distance, reflectivity)


def sphere(distance, reflectivity=0.5):
    """Every line of sight distance metres long: each pixel measures the same distance."""
    return Scene.plane(distance, reflectivity)


def wall(distance, reflectivity=0.5):
    """A flat wall square to the optical axis, distance metres ahead."""
    return Scene.wall(distance, reflectivity)


def tilted_plane(distance, angle_deg, reflectivity=0.5):
    """A flat wall through the axis point at distance, turned by angle_deg about the vertical."""
    return Scene.tilted_wall(distance, angle_deg, reflectivity)


def box(distance=1.2, size=0.4, floor=0.5, wall_distance=2.5):
    """A cube of side size standing on a floor `floor` metres below the camera, its front face
    distance metres ahead, before a wall at wall_distance."""
    return Scene.box_on_floor(floor, distance, size, wall_distance)


def ramp(near, far, reflectivity=0.5):
    """Distance rising from near (left column) to far (right column)."""
    return Scene.ramp(near, far, reflectivity)


def parse_scene(text):
    """A scene from words, the same as ravik --scene takes: wall:D, plane:D (the same flat
    wall), tilt:D:ANGLE, ramp:NEAR:FAR, box[:D[:SIZE[:FLOOR[:WALL]]]], sphere:D (metres,
    degrees). ValueError says what is wrong."""
    if not isinstance(text, str):
        raise TypeError("scene words must be a str, not %s" % type(text).__name__)
    return Scene.from_words(text)


def ensure_emulated():
    """Starts this program again under umockdev-wrapper unless it runs there already.

    Returns only in the emulated process; raises RuntimeError when umockdev-wrapper is missing
    (Debian package umockdev).
    """
    if _sim.available():
        return
    wrapper = shutil.which("umockdev-wrapper")
    if not wrapper:
        raise RuntimeError("the virtual camera needs umockdev-wrapper (Debian package umockdev)")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(wrapper, [wrapper, sys.executable] + sys.orig_argv[1:])


def _close_all():
    # Cameras go before the bus they sit on.
    global _testbed
    _ravik._shutdown()
    with _lock:
        _testbed = None


import atexit as _atexit  # noqa: E402

_atexit.register(_close_all)

__all__ = ["FAULTS", "KINDS", "Scene", "Testbed", "VirtualCamera", "add_camera", "available",
           "box", "ensure_emulated", "parse_scene", "plane", "ramp", "sphere", "testbed",
           "tilted_plane", "wall"]
