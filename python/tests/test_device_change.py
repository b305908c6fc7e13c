"""ravik.on_device_change: arrivals and departures of virtual cameras reach the callable on the
library's thread, with the GIL, and a watch never holds up the interpreter's exit."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

import ravik
import ravik.sim


@pytest.fixture(autouse=True)
def bus():
    """The emulated bus exists before a watch starts: libusb's events then reach the library
    (without them it finds each change by looking, up to a second later)."""
    ravik.sim.testbed()


def wait_until(cond, seconds=10.0):
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        time.sleep(0.01)
    return cond()


class Recorder:
    def __init__(self):
        self.events = []
        self.threads = set()

    def __call__(self, event, info):
        self.events.append((event, info))
        self.threads.add(threading.get_ident())


def test_arrival_and_departure_carry_the_camera(make_camera):
    seen = Recorder()
    watch = ravik.on_device_change(seen)
    assert watch.active
    vc, _ = make_camera("opt8241", open=False, serial="SN-PYWATCH")
    assert wait_until(lambda: len(seen.events) >= 1)
    vc.unplug()
    assert wait_until(lambda: len(seen.events) >= 2)
    watch.stop()
    assert not watch.active
    (arrived, info), (left, info_left) = seen.events
    assert (arrived, left) == ("arrived", "left")
    assert (info.bus, info.port, info.address) == (vc.bus, vc.port, vc.address)
    assert (info.serial, info.chip, info.vendor) == ("SN-PYWATCH", "OPT8241", "RAVIK")
    assert info_left == info
    assert threading.get_ident() not in seen.threads


def test_an_exception_in_the_callable_is_reported_and_the_watch_goes_on(make_camera, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    events = []

    def fn(event, info):
        events.append(event)
        if event == "arrived":
            raise RuntimeError("not this one")

    with ravik.on_device_change(fn) as watch:
        vc, _ = make_camera("opt8241", open=False)
        assert wait_until(lambda: reported)
        vc.unplug()
        assert wait_until(lambda: events == ["arrived", "left"])
    assert not watch.active
    assert isinstance(reported[0], RuntimeError)


def test_the_callable_opens_the_camera_and_stops_its_own_watch(make_camera):
    serials = []

    def fn(event, info):
        with ravik.Camera(info) as cam:
            serials.append(cam.serial)
        watch.stop()

    watch = ravik.on_device_change(fn)
    vc, _ = make_camera("opt8241", open=False, serial="SN-OPENED")
    assert wait_until(lambda: not watch.active)
    vc.unplug()
    time.sleep(0.3)
    assert serials == ["SN-OPENED"]  # not called for the departure


def test_arguments_are_checked():
    with pytest.raises(TypeError):
        ravik.on_device_change(42)


def test_the_interpreter_ends_while_the_callable_runs():
    script = textwrap.dedent("""
        import time, ravik, ravik.sim
        ravik.sim.testbed()
        entered = []
        def slow(event, info):
            entered.append(event)
            time.sleep(0.5)
        ravik.on_device_change(slow)
        ravik.sim.add_camera("opt8241")
        while not entered:
            time.sleep(0.01)
        print("leaving inside the callable", flush=True)
        """)
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert "leaving inside the callable" in r.stdout
    assert time.monotonic() - t0 < 20
