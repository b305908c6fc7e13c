"""Frame metadata: arrival times, the camera's counter, lost frames, temperatures and the EPC
settings, on frames from frames(), snapshot() and the frame callback."""

import time

import pytest


def test_frames_carry_times_counter_temperatures_and_settings(epc):
    vc, cam = epc
    before_mono, before_wall = time.monotonic_ns(), time.time_ns()
    frames = list(cam.frames(5))
    after_mono = time.monotonic_ns()
    prev = None
    for f in frames:
        assert f.counter & 0xFFFF == f.index
        assert before_mono <= f.first_byte_ns <= f.timestamp_ns <= after_mono
        assert f.first_byte_wall_ns <= f.wall_time_ns
        # The two clocks are read together: the offset between them is the test's own.
        assert abs((f.wall_time_ns - f.timestamp_ns) - (before_wall - before_mono)) < 5e6
        assert (f.dropped, f.discarded) == (0, 0)
        # The virtual EPC660's chip at 36.1 degrees in all four words; 12 MHz after the open.
        assert f.temperatures_in_celsius is True
        assert f.temperatures_raw == [361] * 4
        assert f.temperatures == pytest.approx([36.1] * 4)
        assert f.modulation_khz == 12000 and f.integration_time_us > 0
        if prev:
            assert f.counter == prev.counter + 1 and f.first_byte_ns >= prev.timestamp_ns
        prev = f


def test_lost_frames_are_counted_as_dropped(opt):
    vc, cam = opt
    it = iter(cam.frames(40))
    first = next(it)
    vc.set_fault("fr_idx_gap", 5)
    rest = [next(it) for _ in range(10)]
    it.close()
    assert sum(f.dropped for f in rest) == 5
    assert [f.counter - first.counter for f in rest][-1] == 15
    # The OPT8241's header words have no known unit: raw, and no EPC settings.
    assert first.temperatures_in_celsius is False and first.temperatures == [0, 0, 0, 0]
    assert first.integration_time_us is None and first.modulation_khz is None


def test_snapshot_and_callback_frames_have_metadata(opt):
    vc, cam = opt
    shot = cam.snapshot()
    assert shot.counter == shot.index and shot.timestamp_ns > 0
    seen = []
    cam.on_frame(lambda f: seen.append((f.index, f.counter, f.timestamp_ns)))
    cam.start()
    end = time.monotonic() + 5
    while len(seen) < 3 and time.monotonic() < end:
        time.sleep(0.01)
    cam.stop()
    cam.on_frame(None)
    assert len(seen) >= 3
    for index, counter, stamp in seen:
        assert counter & 0xFFFF == index and stamp > shot.timestamp_ns
