"""Careless use never hangs nor aborts the interpreter: a close from inside a callback of the
camera, two threads opening one camera, a capturing camera dropped, Ctrl-C while frames()
waits, and arguments the tool refuses."""

import gc
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import ravik
import ravik.sim


@pytest.fixture
def block(tmp_path):
    path = tmp_path / "table.bin"
    path.write_bytes(bytes(range(256)) * 10)
    return path


TRANSFERS = {
    "download": lambda cam, path, progress: cam.download(6, path, version=3, progress=progress),
    "upload": lambda cam, path, progress: cam.upload(6, str(path) + ".back", progress=progress),
    "firmware": lambda cam, path, progress: cam.upgrade_firmware(path, version=4, type=7,
                                                                 progress=progress),
}


@pytest.mark.parametrize("transfer", sorted(TRANSFERS))
def test_close_inside_a_progress_callback_raises(opt, block, transfer):
    vc, cam = opt
    cam.download(6, block, version=2)  # a block for the upload
    refused = []

    def progress(stage, done, total):
        try:
            cam.close()
        except RuntimeError as e:
            refused.append(e)
            raise

    with pytest.raises(RuntimeError, match="inside a callback"):
        TRANSFERS[transfer](cam, block, progress)
    assert refused and not cam.closed
    cam.read_register(0x80)  # the camera goes on
    cam.close()
    assert cam.closed


def test_close_inside_on_frame_raises(opt):
    vc, cam = opt
    seen = []
    done = threading.Event()

    def on_frame(frame):
        if done.is_set():
            return
        try:
            cam.close()
        except RuntimeError as e:
            seen.append(e)
        done.set()

    cam.on_frame(on_frame)
    cam.start()
    assert done.wait(20)
    cam.stop()
    assert seen and not cam.closed


def test_two_threads_opening_one_camera_get_it_once(make_camera):
    vc, _ = make_camera("opt8241", open=False)
    for _ in range(10):
        start = threading.Barrier(2)
        got, errors = [], []

        def open_it():
            start.wait()
            try:
                got.append(ravik.Camera(vc))
            except ravik.Error as e:
                errors.append(e)

        threads = [threading.Thread(target=open_it) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(got) == 1 and len(errors) == 1, (got, errors)
        assert "open in this process already" in str(errors[0])
        got[0].close()


def test_a_capturing_camera_dropped_stops_and_closes(make_camera):
    vc, cam = make_camera("opt8241", open=False)
    cam = ravik.Camera(vc)
    frames = []
    cam.on_frame(lambda f: frames.append(f.index))
    cam.start()
    deadline = time.monotonic() + 20
    while not frames and time.monotonic() < deadline:
        time.sleep(0.01)
    assert frames
    del cam
    gc.collect()
    # The camera is free again once the dispatcher has let go of it.
    deadline = time.monotonic() + 20
    while True:
        try:
            again = ravik.Camera(vc)
            break
        except ravik.Error:
            assert time.monotonic() < deadline, "the dropped camera stayed open"
            time.sleep(0.05)
    again.close()


class Interrupted(Exception):
    pass


def test_a_signal_reaches_frames_while_no_frame_comes(make_camera):
    vc, cam = make_camera("opt8241", fps=0.02)  # one frame in 50 s

    def handler(signum, frame):
        raise Interrupted()

    def watchdog():
        # A signal that waits for the library's own silence time-out (30 s) came too late.
        late.set()
        cam.stop()

    late = threading.Event()
    old = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    guard = threading.Timer(15, watchdog)
    try:
        timer.start()
        guard.start()
        with pytest.raises(Interrupted):
            for _ in cam.frames(timeout=600):
                pass
    finally:
        timer.cancel()
        guard.cancel()
        signal.signal(signal.SIGINT, old)
    assert not late.is_set(), "the signal was handled only once the wait ended"
    assert not cam.capturing


REFUSED = [
    ("registers past the last address", lambda c: c.read_registers(0xFFFFFFFF, 2)),
    ("a write past the last address", lambda c: c.write_registers(0xFFFFFFFE, [1, 2, 3])),
    ("a minimum amplitude beyond 12 bits", lambda c: c.set_min_amplitude(65536)),
    ("an unknown filter", lambda c: c.enable_filter(99)),
    ("filter 2", lambda c: c.enable_filter(2)),
    ("switching off an unknown filter", lambda c: c.disable_filter(99)),
    ("an empty parameter value", lambda c: c.set_param(13, b"")),
    ("an empty array as a value", lambda c: c.set_param(13, np.array([], np.uint8))),
]


@pytest.mark.parametrize("what,call", REFUSED, ids=[r[0] for r in REFUSED])
def test_arguments_the_tool_refuses_are_value_errors(epc, what, call):
    vc, cam = epc
    before = vc.stats()
    with pytest.raises(ValueError):
        call(cam)
    assert vc.stats() == before  # nothing reached the camera


def test_a_parameter_value_as_a_uint8_array(epc):
    vc, cam = epc
    cam.set_param(13, np.array([0xBC, 0x02], np.uint8))
    assert cam.get_param(13)[:2] == bytes([0xBC, 0x02])


@pytest.mark.parametrize("call", ["colorize(a)", "point_cloud(a, (160, 120, 200, 200))"])
def test_a_huge_broadcast_array_is_refused_before_any_copy(call):
    # Under a 2 GB address-space limit a copy of the 40 GB array could not even start.
    code = ("import resource; resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
            "import numpy as np, ravik\n"
            "a = np.broadcast_to(np.float32(1.0), (100000, 100000))\n"
            "try:\n    ravik.%s\nexcept ValueError as e:\n    print('refused', e)\n" % call)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("refused"), r.stdout + r.stderr
