"""Decoding: distance against the virtual camera's ground truth, gray, raw bytes, point clouds
and false colours."""

import gc
import math

import numpy as np
import pytest

import ravik
import ravik.sim


def errors_mm(frame, vc):
    d = frame.distance()
    truth = vc.expected_distance()
    assert d.shape == truth.shape and d.dtype == np.float32
    valid = ravik.valid_mask(d)
    assert valid.all()
    return (d.astype(np.float64) - truth) * 1000.0


@pytest.mark.parametrize("distance", [0.8, 1.5, 3.0])
def test_epc_distance_of_a_wall_is_within_the_pipeline_accuracy(make_camera, distance):
    vc, cam = make_camera("epc660", scene=ravik.sim.wall(distance, 0.9))
    e = errors_mm(cam.snapshot(), vc)
    # Quantisation of the 12-bit samples and the arctangent table: well inside a millimetre on
    # average, about 2 mm at most (the library's own accuracy test has the same limits).
    assert abs(e.mean()) < 0.6
    assert np.percentile(np.abs(e), 99) < 1.5
    assert np.abs(e).max() < 2.5


def test_opt8241_distance_is_within_one_phase_step(make_camera):
    vc, cam = make_camera("opt8241", scene=ravik.sim.wall(1.2))
    e = errors_mm(cam.snapshot(), vc)
    step_mm = 3.122838 / 4096 * 1000  # 12-bit phase over the 48 MHz range
    assert np.abs(e).max() <= step_mm + 1e-3


def test_noise_shows_as_its_spread(make_camera):
    vc, cam = make_camera("epc660", scene=ravik.sim.plane(2.0), noise=0.01)
    e = errors_mm(cam.snapshot(), vc)
    assert 8.0 < e.std() < 12.0 and abs(e.mean()) < 1.0


def test_arrays_are_decoded_once_and_own_or_keep_their_memory(epc):
    vc, cam = epc
    f = cam.snapshot()
    d = f.distance()
    # One shared array, read-only so that no caller can change what later calls see.
    assert f.distance() is d and not d.flags.writeable and d.base is not None
    g = f.gray()
    assert g.shape == d.shape and g.dtype == np.float32 and f.gray() is g
    assert not g.flags.writeable
    assert (g > 0).all()
    raw = f.raw
    assert not raw.flags.writeable and raw.size == f.info.size
    first, mean = raw[:16].copy(), float(d.mean())
    del f
    cam.close()
    gc.collect()
    assert (raw[:16] == first).all()  # the arrays keep their memory alive
    assert float(d.mean()) == mean


def test_point_cloud_through_the_driver_lens(epc):
    vc, cam = epc
    f = cam.snapshot()
    d = f.distance()
    pts = f.point_cloud()
    assert pts.dtype == np.float32 and pts.shape == (int(ravik.valid_mask(d).sum()), 3)
    # Each point lies as far away as its pixel measured, and the wall square to the axis at
    # 1.5 m comes out flat, corners included: z is 1.5 m everywhere.
    np.testing.assert_allclose(np.linalg.norm(pts, axis=1), d[ravik.valid_mask(d)], atol=1e-5)
    assert np.abs(pts[:, 2] - 1.5).max() < 0.005
    grid = pts.reshape(240, 320, 3)
    assert grid[120, 0, 0] < 0 < grid[120, 319, 0]
    assert grid[0, 160, 1] < 0 < grid[239, 160, 1]
    xyzd = f.point_cloud(with_distance=True)
    assert xyzd.shape == (pts.shape[0], 4)
    np.testing.assert_array_equal(xyzd[:, :3], pts)
    np.testing.assert_array_equal(xyzd[:, 3], d[ravik.valid_mask(d)])


def test_distance_copies_and_invalid_values_on_request(make_camera):
    vc, cam = make_camera("epc660", scene=ravik.sim.ramp(0.8, 20.0))
    f = cam.snapshot()
    d = f.distance()
    bad = ~ravik.valid_mask(d)
    assert bad.any() and not bad.all()
    n = f.distance(invalid=np.nan)
    assert n.flags.writeable and np.isnan(n[bad]).all()
    np.testing.assert_array_equal(n[~bad], d[~bad])
    c = f.distance(copy=True)
    assert c.flags.writeable and c is not d
    c[:] = np.nan  # a copy of one's own: later calls are unchanged
    assert f.point_cloud().shape[0] == int((~bad).sum())
    assert (f.distance(invalid=-1.0)[bad] == -1.0).all()
    assert f.gray(copy=True).flags.writeable
    with pytest.raises(TypeError):
        f.distance(invalid="nan")


def test_intrinsics_of_the_driver_lens(epc):
    vc, cam = epc
    lens = cam.intrinsics
    assert (lens.width, lens.height) == (320, 240)
    np.testing.assert_allclose([lens.fx, lens.cx, lens.cy], [319.331685, 162.00372, 110.054925])
    assert lens.camera_matrix.shape == (3, 3) and lens.distortion[0] == -0.27313
    f = cam.snapshot()
    assert f.intrinsics == lens
    # Undistorted images are an ideal pinhole's.
    cam.enable_filter(ravik.FILTER_LENS)
    u = cam.snapshot().intrinsics
    assert not u.distortion.any() and u.fx != lens.fx
    cam.disable_filter(ravik.FILTER_LENS)


def test_opt8241_reports_no_intrinsics(opt):
    vc, cam = opt
    assert cam.intrinsics is None and cam.snapshot().intrinsics is None


def test_point_cloud_with_given_intrinsics_follows_the_pinhole(opt):
    vc, cam = opt
    f = cam.snapshot()
    d = f.distance().astype(np.float64)
    cx, cy, fx, fy = 160.0, 120.0, 320.0, 320.0
    pts = f.point_cloud(intrinsics=ravik.Intrinsics(cx, cy, fx, fy))
    ys, xs = np.nonzero(ravik.valid_mask(d))
    # Each point lies as far along the pinhole ray (u, v, 1) of its pixel as the pixel measured.
    u, v = (xs - cx) / fx, (ys - cy) / fy
    dd = d[ys, xs] / np.sqrt(1 + u * u + v * v)
    expect = np.stack([dd * u, dd * v, dd], axis=1)
    np.testing.assert_allclose(pts, expect, atol=2e-5)
    # The same through the device-free function.
    np.testing.assert_allclose(ravik.point_cloud(f.distance(), (cx, cy, fx, fy)), pts, atol=1e-6)


def test_opt8241_has_no_lens_of_its_own(opt):
    vc, cam = opt
    with pytest.raises(ravik.Error, match="intrinsics"):
        cam.snapshot().point_cloud()


def test_invalid_pixels_make_no_points():
    d = np.full((4, 5), 2.0, np.float32)
    d[0, 0] = 0
    d[1, 2] = ravik.MARKER_SATURATION
    d[3, 4] = math.nan
    pts = ravik.point_cloud(d, (2, 2, 5, 5), with_distance=True)
    assert pts.shape == (17, 4) and (pts[:, 3] == 2.0).all()
    assert ravik.point_cloud(np.zeros((3, 3)), (1, 1, 2, 2)).shape == (0, 3)


def test_colorize_spans_dark_red_to_dark_blue(make_camera):
    vc, cam = make_camera("epc660", scene=ravik.sim.ramp(1.0, 2.0))
    f = cam.snapshot()
    rgb = f.colorize()
    assert rgb.shape == (240, 320, 3) and rgb.dtype == np.uint8
    d = f.distance()
    near = np.unravel_index(np.argmin(d), d.shape)
    far = np.unravel_index(np.argmax(d), d.shape)
    assert tuple(rgb[near]) == (191, 0, 0)
    assert tuple(rgb[far]) == (0, 0, 127)
    np.testing.assert_array_equal(ravik.colorize(d), rgb)
    # A fixed range: what lies below it is black.
    ranged = f.colorize(1.5, 3.0)
    assert (ranged[d < 1.5] == 0).all() and (ranged[d > 1.6].sum(axis=-1) > 0).all()


def test_colorize_marks_saturation_with_its_colour():
    d = np.array([[1.0, ravik.MARKER_SATURATION]], np.float32)
    rgb = ravik.colorize(d, 0.5, 5.0)
    assert tuple(rgb[0, 1]) == (255, 0, 128)
