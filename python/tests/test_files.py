"""Frame files: distance and gray images to RK_DIST / RK_GRAY files and back."""

import os

import numpy as np
import pytest

import ravik


@pytest.fixture
def images():
    rng = np.random.default_rng(5)
    return rng.uniform(0.2, 9.0, size=(3, 6, 8)).astype(np.float32)


def test_f32_distance_round_trip_is_exact(tmp_path, images):
    p = tmp_path / "d.rkd"
    ravik.save_distance(p, images)
    back = ravik.load_distance(p)
    assert back.dtype == np.float32 and back.shape == (3, 6, 8)
    np.testing.assert_array_equal(back, images)
    assert p.read_bytes().startswith(b"RK_DIST,F32,8,6\n")


@pytest.mark.parametrize("fmt", ["u16", "u32", 2, 1])
def test_integer_distance_formats_hold_millimetres(tmp_path, images, fmt):
    p = tmp_path / "d.rkd"
    ravik.save_distance(str(p), images, fmt=fmt)
    back = ravik.load_distance(p)
    expect = np.trunc(images.astype(np.float64) * 1000) / 1000
    np.testing.assert_allclose(back, expect, atol=1e-6)


def test_one_image_and_append(tmp_path, images):
    p = tmp_path / "d.rkd"
    ravik.save_distance(p, images[0], fmt="u16")
    ravik.save_distance(p, images[1:], fmt="u16", append=True)
    assert ravik.load_distance(p).shape == (3, 6, 8)
    with pytest.raises(ValueError, match="do not match"):
        ravik.save_distance(p, images[0], fmt="f32", append=True)
    with pytest.raises(ValueError, match="do not match"):
        ravik.save_distance(p, images[0, :3], fmt="u16", append=True)


@pytest.mark.parametrize("fmt,top", [("u8", 255), ("u16", 65535)])
def test_gray_round_trip(tmp_path, fmt, top):
    g = np.arange(48, dtype=np.float32).reshape(2, 4, 6) * 3.7
    p = tmp_path / "g.rkg"
    ravik.save_gray(p, g, fmt=fmt)
    back = ravik.load_gray(p)
    np.testing.assert_array_equal(back, np.trunc(g) % (top + 1))


def test_frames_from_the_camera_round_trip(opt, tmp_path):
    vc, cam = opt
    d = np.stack([f.distance() for f in cam.frames(2)])
    ravik.save_distance(tmp_path / "cam.rkd", d)
    np.testing.assert_array_equal(ravik.load_distance(tmp_path / "cam.rkd"), d)


def test_files_that_are_not_frame_files(tmp_path, images):
    gray = tmp_path / "g.rkg"
    ravik.save_gray(gray, images[0])
    with pytest.raises(ValueError, match="not a distance frame file"):
        ravik.load_distance(gray)
    huge = tmp_path / "huge.rkd"
    huge.write_bytes(b"RK_DIST,F32,100000,100000\n" + b"\0" * 64)
    with pytest.raises(ValueError, match="not usable"):
        ravik.load_distance(huge)
    with pytest.raises(FileNotFoundError):
        ravik.load_distance(tmp_path / "none.rkd")
    # A frame cut off at the end is not returned.
    part = tmp_path / "part.rkd"
    ravik.save_distance(part, images)
    part.write_bytes(part.read_bytes()[:-10])
    assert ravik.load_distance(part).shape == (2, 6, 8)


def test_a_failed_save_leaves_no_file(tmp_path, images):
    with pytest.raises(FileNotFoundError):
        ravik.save_distance(tmp_path / "no" / "such" / "d.rkd", images)
    ravik.save_distance(tmp_path / "d.rkd", images)
    assert sorted(os.listdir(tmp_path)) == ["d.rkd"]
