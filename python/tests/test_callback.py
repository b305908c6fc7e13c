"""The frame-ready callback: frames on the camera's thread, exceptions reported, never lost or
fatal."""

import sys
import threading
import time

import numpy as np
import pytest

import ravik


def wait_until(cond, seconds=5.0):
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        time.sleep(0.01)
    return cond()


def test_frames_reach_the_callback_on_another_thread(epc):
    vc, cam = epc
    seen = []
    main = threading.get_ident()

    def on_frame(frame):
        d = frame.distance()  # decoding inside the callback works
        seen.append((frame.index, threading.get_ident(), float(np.median(d))))

    cam.on_frame(on_frame)
    cam.start()
    assert wait_until(lambda: len(seen) >= 5)
    cam.stop()
    n = len(seen)
    time.sleep(0.2)
    assert len(seen) == n  # nothing after the stop
    assert all(t != main for _, t, _ in seen)
    assert all(abs(m - 1.55) < 0.1 for _, _, m in seen)
    idx = [i for i, _, _ in seen]
    assert idx == sorted(idx)


def test_an_exception_in_the_callback_goes_to_on_error_and_the_capture_goes_on(opt):
    vc, cam = opt
    frames, errors = [], []

    def on_frame(frame):
        frames.append(frame.index)
        if len(frames) == 2:
            raise ValueError("bad frame %d" % frame.index)

    cam.on_frame(on_frame, on_error=errors.append)
    cam.start()
    assert wait_until(lambda: len(frames) >= 6)
    cam.stop()
    assert len(errors) == 1 and isinstance(errors[0], ValueError)
    assert str(errors[0]) == "bad frame %d" % frames[1]
    assert cam.callback_errors == 1 and cam.last_callback_error is errors[0]


def test_without_on_error_the_exception_goes_to_the_unraisable_hook(opt, monkeypatch):
    vc, cam = opt
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    count = []

    def on_frame(frame):
        count.append(1)
        raise RuntimeError("boom")

    cam.on_frame(on_frame)
    cam.start()
    assert wait_until(lambda: len(count) >= 3)
    cam.on_frame(None)  # the capture goes on without a callback
    assert cam.capturing
    n = len(count)
    time.sleep(0.2)
    assert len(count) == n
    cam.stop()
    assert len(reported) == n and all(isinstance(e, RuntimeError) for e in reported)


def test_a_failing_on_error_handler_is_reported_too(opt, monkeypatch):
    vc, cam = opt
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    def on_error(exc):
        raise KeyError("handler")

    cam.on_frame(lambda f: 1 / 0, on_error=on_error)
    cam.start()
    assert wait_until(lambda: len(reported) >= 2)
    cam.stop()
    assert all(isinstance(e, KeyError) for e in reported)


def test_calls_the_callback_may_and_may_not_make(opt):
    vc, cam = opt
    results = {}

    def on_frame(frame):
        if results:
            return
        results["registers"] = cam.read_registers(0x80, 2).tolist()
        for name, call in (("frames", lambda: cam.frames(1)), ("snapshot", cam.snapshot),
                           ("close", cam.close)):
            try:
                call()
                results[name] = "ran"
            except RuntimeError as e:
                results[name] = str(e)
        cam.stop()  # stopping from inside ends the capture

    cam.on_frame(on_frame)
    cam.start()
    assert wait_until(lambda: not cam.capturing)
    assert len(results["registers"]) == 2
    assert "callback" in results["frames"] and "callback" in results["snapshot"]
    assert "callback" in results["close"]
    assert not cam.closed


def test_frames_and_snapshot_are_refused_while_a_callback_is_set(opt):
    vc, cam = opt
    cam.on_frame(lambda f: None)
    with pytest.raises(RuntimeError, match="on_frame"):
        cam.snapshot()
    with pytest.raises(RuntimeError, match="on_frame"):
        cam.frames(1)
    cam.on_frame(None)
    assert cam.snapshot().shape == (240, 320)


def test_the_main_thread_runs_while_frames_are_delivered(opt):
    vc, cam = opt
    seen = []
    cam.on_frame(lambda f: seen.append(f.index))
    cam.start()
    spins = 0
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        spins += 1
    cam.stop()
    assert seen and spins > 1000


def test_a_capture_error_reaches_on_error(opt):
    vc, cam = opt
    errors = []
    cam.on_frame(lambda f: None, on_error=errors.append)
    cam.start()
    time.sleep(0.1)
    vc.set_fault("bulk_stall", True)
    assert wait_until(lambda: errors)
    assert isinstance(errors[0], ravik.Error) and errors[0].code == -7
    vc.set_fault("bulk_stall", False)
    cam.stop()


def test_close_ends_the_callback_thread(opt):
    vc, cam = opt
    seen = []
    cam.on_frame(lambda f: seen.append(f))
    cam.start()
    assert wait_until(lambda: len(seen) >= 2)
    cam.close()
    assert cam.closed
    n = len(seen)
    time.sleep(0.2)
    assert len(seen) == n
    # Frames kept from the callback stay readable; decoding them needs the camera.
    assert seen[0].raw.size == seen[0].info.size
    with pytest.raises(ravik.ClosedError):
        seen[0].distance()
