"""Capture: frames(), snapshot(), start/stop, time-outs, capture errors and threads."""

import threading
import time

import numpy as np
import pytest

import ravik
import ravik.sim


def test_frames_yields_n_frames_in_order_and_stops_the_capture_it_started(opt):
    vc, cam = opt
    frames = list(cam.frames(5))
    assert len(frames) == 5
    idx = [f.index for f in frames]
    assert idx == sorted(idx) and len(set(idx)) == 5
    for f in frames:
        assert (f.info.width, f.info.height, f.info.size) == (320, 240, 320 * 240 * 4)
        assert f.shape == (240, 320) and f.raw.dtype == np.uint8 and f.raw.size == f.info.size
    assert not cam.capturing and not vc.capturing


def test_frames_keeps_a_capture_it_did_not_start(opt):
    vc, cam = opt
    cam.start()
    assert cam.capturing
    assert len(list(cam.frames(2))) == 2
    assert cam.capturing
    cam.stop()
    assert not cam.capturing
    cam.stop()  # stopping an idle camera is fine


def test_breaking_out_of_frames_stops_the_capture(opt):
    vc, cam = opt
    for i, f in enumerate(cam.frames()):
        if i == 2:
            break
    del f
    import gc
    gc.collect()
    assert not cam.capturing


def test_snapshot_on_an_idle_camera(epc):
    vc, cam = epc
    f = cam.snapshot()
    assert f.shape == (240, 320) and f.info.pixel_bytes == 8
    assert not cam.capturing


def test_no_frame_within_the_timeout_raises_timeout_error(opt):
    vc, cam = opt
    vc.set_fault("bulk_no_data", True)
    t0 = time.monotonic()
    with pytest.raises(ravik.TimeoutError) as e:
        next(iter(cam.frames(timeout=0.3)))
    took = time.monotonic() - t0
    assert 0.25 < took < 1.5
    assert isinstance(e.value, TimeoutError) and isinstance(e.value, ravik.Error)
    assert e.value.name == "RAVIK_ERR_CAP_TIMEOUT"
    assert not cam.capturing


def test_a_stalled_endpoint_raises_the_capture_error(opt):
    vc, cam = opt
    it = cam.frames(timeout=3)
    next(it)
    vc.set_fault("bulk_stall", True)
    with pytest.raises(ravik.Error) as e:
        for _ in range(100):
            next(it)
    assert (e.value.code, e.value.name) == (-7, "RAVIK_ERR_CAP_STALL")
    vc.set_fault("bulk_stall", False)
    vc.clear_faults()


def test_stop_from_another_thread_ends_the_iteration(opt):
    vc, cam = opt
    vc.set_fault("bulk_no_data", True)  # the iterating thread waits
    got = []

    def consume():
        try:
            for f in cam.frames(timeout=10):
                got.append(f)
            got.append("end")
        except Exception as e:  # noqa: BLE001 - the test reports it
            got.append(e)

    cam.start()
    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.3)
    cam.stop()
    t.join(5)
    assert not t.is_alive() and got == ["end"]


def test_closing_while_a_thread_waits_for_frames(opt):
    vc, cam = opt
    vc.set_fault("bulk_no_data", True)
    outcome = []
    waiting = threading.Event()

    def wait_for_frame():
        it = cam.frames(timeout=30)
        waiting.set()
        try:
            next(it)
            outcome.append("frame")
        except Exception as e:  # noqa: BLE001
            outcome.append(e)

    t = threading.Thread(target=wait_for_frame)
    t.start()
    waiting.wait(5)
    time.sleep(0.3)
    t0 = time.monotonic()
    cam.close()
    closed_in = time.monotonic() - t0
    t.join(5)
    assert not t.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], ravik.ClosedError)
    assert closed_in < 2.0
    assert cam.closed


def test_other_threads_run_while_a_thread_waits_for_frames(opt):
    vc, cam = opt
    vc.set_fault("bulk_no_data", True)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    with pytest.raises(ravik.TimeoutError):
        next(iter(cam.frames(timeout=0.5)))
    stop.set()
    t.join()
    assert len(ticks) > 20  # the wait released the GIL


def test_start_after_a_capture_error_streams_again(opt):
    vc, cam = opt
    cam.start()
    vc.set_fault("bulk_errors", 1)
    with pytest.raises(ravik.Error) as e:
        for _ in cam.frames(50, timeout=3):
            pass
    assert e.value.code == -8
    cam.start()
    assert len(list(cam.frames(2))) == 2
    cam.stop()
