"""Listing and opening cameras, closing, and what a closed camera does."""

import pytest

import ravik
import ravik.sim


def test_devices_lists_cameras_with_their_identity(make_camera):
    a, _ = make_camera("epc660", open=False, serial="EPC-1")
    b, _ = make_camera("opt8241", open=False, serial="OPT-2")
    found = {(d.bus, d.port): d for d in ravik.devices()}
    da, db = found[(a.bus, a.port)], found[(b.bus, b.port)]
    assert (da.product, da.chip, da.serial, da.vendor) == ("RVK-E1-0001", "EPC660", "EPC-1", "RAVIK")
    assert (db.product, db.chip, db.serial) == ("RVK-T0-0001", "OPT8241", "OPT-2")
    assert da.address == a.address and da.speed == "high" and da.error is None
    assert da.location == "%d:%d" % (a.bus, a.port)
    # Without identification only the location is known.
    bare = {(d.bus, d.port): d for d in ravik.devices(identify=False)}[(a.bus, a.port)]
    assert bare.product is None and bare.chip is None and bare.address == a.address


@pytest.mark.parametrize("how", ["info", "text", "tuple", "virtual"])
def test_camera_opens_by_location(make_camera, how):
    vc, _ = make_camera("opt8241", open=False)
    info = next(d for d in ravik.devices() if (d.bus, d.port) == (vc.bus, vc.port))
    device = {"info": info, "text": "%d:%d" % (vc.bus, vc.port), "tuple": (vc.bus, vc.port),
              "virtual": vc}[how]
    with ravik.Camera(device) as cam:
        assert (cam.device.bus, cam.device.port) == (vc.bus, vc.port)
        assert cam.product == "RVK-T0-0001" and cam.chip == "OPT8241"
        assert repr(cam).startswith("<ravik.Camera RVK-T0-0001 at ")


def test_a_camera_open_here_is_not_opened_twice(opt):
    vc, cam = opt
    with pytest.raises(ravik.Error, match="open in this process already"):
        ravik.Camera(vc)


def test_no_camera_at_a_location_is_an_error_with_the_library_code():
    with pytest.raises(ravik.Error) as e:
        ravik.Camera("9:99")
    assert e.value.code == -1 and e.value.name == "**UNKNOWN**"
    assert e.value.function == "ravik_dev_list" and "no camera at 9:99" in str(e.value)


def test_context_manager_closes_and_closing_twice_is_harmless(opt):
    vc, cam = opt
    with cam as c:
        assert c is cam and not cam.closed
    assert cam.closed
    cam.close()
    cam.close()
    # The device is free again: it opens anew.
    with ravik.Camera(vc) as again:
        assert not again.closed


CLOSED_CALLS = [
    ("start", ()), ("stop", ()), ("snapshot", ()), ("frames", (1,)),
    ("read_registers", (0x80, 2)), ("write_registers", (0x80, [1])), ("get_param", (3,)),
    ("set_param", (20, b"\x01")), ("enable_filter", (4, 10)), ("disable_filter", (4,)),
    ("reset", (5,)), ("temperatures", ()), ("set_integration_time", (500,)),
    ("modulation_frequencies", ()), ("upload", (1,)),
]


@pytest.mark.parametrize("name,args", CLOSED_CALLS, ids=[c[0] for c in CLOSED_CALLS])
def test_a_closed_camera_raises_closed_error(epc, name, args):
    vc, cam = epc
    cam.close()
    with pytest.raises(ravik.ClosedError, match="closed"):
        getattr(cam, name)(*args)
    with pytest.raises(ravik.ClosedError):
        cam.capturing


def test_frames_of_a_closed_camera_do_not_decode(opt):
    vc, cam = opt
    frame = cam.snapshot()
    cam.close()
    with pytest.raises(ravik.ClosedError):
        frame.distance()
    assert frame.raw.size == frame.info.size  # the bytes are the frame's own
