"""Wrong arguments raise TypeError or ValueError before anything reaches the library (the
virtual camera counts every command it receives)."""

import numpy as np
import pytest

import ravik
import ravik.sim


@pytest.fixture(scope="module")
def shared_epc():
    """One EPC camera for the whole table: wrong arguments change nothing."""
    vc = ravik.sim.add_camera("epc660", fps=60)
    cam = ravik.Camera(vc)
    yield vc, cam
    cam.close()
    vc.unplug()

C = "camera"  # stands for the open camera in the table

CASES = [
    # (call, args, kwargs, exception)
    ("read_registers", ("0x80",), {}, TypeError),
    ("read_registers", (1.5,), {}, TypeError),
    ("read_registers", (-1,), {}, ValueError),
    ("read_registers", (2**32,), {}, ValueError),
    ("read_registers", (0, 0), {}, ValueError),
    ("read_registers", (0, 65536), {}, ValueError),
    ("read_registers", (0, 1), {"target": 256}, ValueError),
    ("read_registers", (True,), {}, TypeError),
    ("write_registers", (0, []), {}, ValueError),
    ("write_registers", (0, [1, -1]), {}, ValueError),
    ("write_registers", (0, [2**32]), {}, ValueError),
    ("write_registers", (0, np.array([1.5])), {}, TypeError),
    ("write_registers", (0, np.zeros((2, 2), np.uint32)), {}, ValueError),
    ("write_registers", (0, "12"), {}, TypeError),
    ("get_param", (256,), {}, ValueError),
    ("get_param", (None,), {}, TypeError),
    ("set_param", (20, b"x" * 19), {}, ValueError),
    ("set_param", (20, 5), {}, ValueError),  # an unknown id needs its width
    ("set_param", (20, 300), {"width": 1}, ValueError),
    ("set_param", (20, 3), {"width": 3}, ValueError),
    ("set_param", (20, "text"), {}, TypeError),
    ("set_param", (20, b"ab"), {"width": 2}, ValueError),
    ("enable_filter", (-1,), {}, ValueError),
    ("enable_filter", (4, 1.5), {}, TypeError),
    ("enable_filter", (4, "ten"), {}, TypeError),
    ("reset", (9,), {}, ValueError),
    ("reset", ("0",), {}, TypeError),
    ("frames", (-1,), {}, ValueError),
    ("frames", ("5",), {}, TypeError),
    ("frames", (1,), {"timeout": 0}, ValueError),
    ("frames", (1,), {"timeout": float("nan")}, ValueError),
    ("on_frame", (5,), {}, TypeError),
    ("on_frame", (print,), {"on_error": 3}, TypeError),
    ("set_integration_time", (-5,), {}, ValueError),
    ("set_integration_time", (1.5,), {}, TypeError),
    ("set_modulation_frequency", (11111,), {}, ValueError),
    ("set_roi", (0, 1, 2), {}, TypeError),
    ("set_roi", (-2, 323, 6, 125), {}, ValueError),
    ("set_min_amplitude", (-1,), {}, ValueError),
    ("download", (256, "f.bin"), {"version": 2}, ValueError),
    ("download", (5, "f.bin"), {"version": 65536}, ValueError),
    ("download", (5, 42), {"version": 2}, TypeError),
    ("download", (5, ""), {"version": 2}, ValueError),
    ("download", (5, "f.bin"), {}, TypeError),  # the version must be given
    ("download", (5, "f.bin"), {"version": 2, "progress": 1}, TypeError),
    ("upload", (-1,), {}, ValueError),
    ("upgrade_firmware", ("f.bin",), {"version": 2, "type": 300}, ValueError),
]


@pytest.mark.parametrize("name,args,kwargs,exc", CASES,
                         ids=["%s%r" % (c[0], c[1]) for c in CASES])
def test_wrong_arguments_on_a_camera(shared_epc, name, args, kwargs, exc):
    vc, cam = shared_epc
    before = vc.stats()
    with pytest.raises(exc):
        getattr(cam, name)(*args, **kwargs)
    assert vc.stats() == before
    assert not cam.closed


MODULE_CASES = [
    (ravik.Camera, ("1-3",), {}, ValueError),
    (ravik.Camera, ("1:x",), {}, ValueError),
    (ravik.Camera, ((1, 2, 3),), {}, ValueError),
    (ravik.Camera, (3.5,), {}, TypeError),
    (ravik.Camera, (None,), {"frame_buffer": 1}, ValueError),
    (ravik.Camera, (None,), {"frame_buffer": "20"}, TypeError),
    (ravik.save_distance, ("d.rkd", np.zeros(5)), {}, ValueError),
    (ravik.save_distance, ("d.rkd", np.zeros((2, 2, 2, 2))), {}, ValueError),
    (ravik.save_distance, ("d.rkd", np.zeros((0, 4))), {}, ValueError),
    (ravik.save_distance, ("d.rkd", np.array([["a"]])), {}, TypeError),
    (ravik.save_distance, ("d.rkd", np.zeros((2, 2), bool)), {}, TypeError),
    (ravik.save_distance, ("d.rkd", "not an array"), {}, TypeError),
    (ravik.save_distance, ("d.rkd", np.zeros((2, 2))), {"fmt": "u8"}, ValueError),
    (ravik.save_distance, ("d.rkd", np.zeros((2, 2))), {"fmt": 7}, ValueError),
    (ravik.save_distance, (b"d.rkd", np.zeros((2, 2))), {}, TypeError),
    (ravik.save_distance, ("d\0.rkd", np.zeros((2, 2))), {}, ValueError),
    (ravik.save_gray, ("g.rkg", np.zeros((2, 2))), {"fmt": "f32"}, ValueError),
    (ravik.load_distance, (3,), {}, TypeError),
    (ravik.colorize, (np.zeros((2, 2)),), {"lo": 1, "hi": 1}, ValueError),
    (ravik.colorize, (np.zeros((2, 2)),), {"lo": "near"}, TypeError),
    (ravik.colorize, (np.zeros((2, 2)),), {"hi": float("inf")}, ValueError),
    (ravik.colorize, (np.zeros((2, 2, 2, 2)),), {}, ValueError),
    (ravik.point_cloud, (np.ones((2, 2)), None), {}, ValueError),
    (ravik.point_cloud, (np.ones((2, 2)), (1, 1, 1)), {}, ValueError),
    (ravik.point_cloud, (np.ones((2, 2)), (1, 1, 0, 1)), {}, ValueError),
    (ravik.point_cloud, (np.ones((2, 2)), "intr"), {}, TypeError),
    (ravik.point_cloud, (np.ones(4), (1, 1, 1, 1)), {}, ValueError),
    (ravik.log_config, (), {"console": "loud"}, ValueError),
    (ravik.log_config, (), {"file": 6}, ValueError),
    (ravik.calc_threads, (17,), {}, ValueError),
    (ravik.calc_threads, (0,), {}, ValueError),
]


@pytest.mark.parametrize("fn,args,kwargs,exc", MODULE_CASES,
                         ids=["%s%r" % (c[0].__name__, c[1][:1]) for c in MODULE_CASES])
def test_wrong_arguments_to_module_functions(tmp_path, monkeypatch, fn, args, kwargs, exc):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc):
        fn(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []  # nothing was written


def test_wrong_frame_method_arguments(opt):
    vc, cam = opt
    f = cam.snapshot()
    with pytest.raises(ValueError):
        f.colorize(2.0, 2.0)
    with pytest.raises(TypeError):
        f.point_cloud(intrinsics="lens")
    with pytest.raises(ValueError):
        f.point_cloud(intrinsics=(1, 2))
