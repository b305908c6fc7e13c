"""Registers, parameters, filters, the EPC pipeline's settings and reset."""

import numpy as np
import pytest

import ravik


def test_registers_round_trip_on_both_kinds_of_target(opt):
    vc, cam = opt
    cam.write_registers(0x40, [0x11, 0x1FF, 0x7A], target=1)
    r = cam.read_registers(0x40, 3, target=1)
    assert r.dtype == np.uint32 and r.tolist() == [0x11, 0xFF, 0x7A]  # the chip keeps bytes
    words = np.array([0xDEADBEEF, 0, 0xFFFFFFFF], dtype=np.uint64)
    cam.write_registers(0x1000, words, target=2)
    assert cam.read_registers(0x1000, 3, target=2).tolist() == words.tolist()
    cam.write_register(0x41, 5)
    assert cam.read_register(0x41) == 5


def test_parameters(opt):
    vc, cam = opt
    assert cam.get_param(ravik.PARAM_PRODUCT).rstrip(b"\0") == b"RVK-T0-0001"
    cam.set_param(20, b"\x01\x02\x03")
    assert cam.get_param(20) == b"\x01\x02\x03"
    cam.set_param(ravik.PARAM_INTG_TIME, 700)  # its width (2) is known
    assert cam.get_param(ravik.PARAM_INTG_TIME) == (700).to_bytes(2, "little")
    assert cam.get_param_int(ravik.PARAM_INTG_TIME) == 700
    cam.set_param(21, -2, width=4)
    assert cam.get_param_int(21, signed=True) == -2
    assert cam.get_param_int(21) == 0xFFFFFFFE
    assert cam.temperatures() and all(isinstance(t, int) for t in cam.temperatures())


def test_filters_on_an_epc_camera(epc):
    vc, cam = epc
    cam.enable_filter(ravik.FILTER_LENS)
    d = cam.snapshot().distance()
    assert d.shape == (240, 320)
    cam.disable_filter(ravik.FILTER_LENS)


def test_minimum_amplitude_marks_dark_pixels(epc):
    vc, cam = epc
    cam.set_min_amplitude(4095)  # the largest 12-bit amplitude
    assert cam.min_amplitude() == 4095
    d = cam.snapshot().distance()
    assert (np.isclose(d, ravik.MARKER_LOW_AMPLITUDE)).all()
    cam.set_min_amplitude(0)
    assert ravik.valid_mask(cam.snapshot().distance()).all()


def test_epc_settings(epc):
    vc, cam = epc
    cam.set_integration_time(800)
    with pytest.raises(ravik.Error, match="refused"):
        cam.set_integration_time(5000)
    freqs = cam.modulation_frequencies()
    assert len(freqs) == 6 and freqs[1] == 12000 and freqs == sorted(freqs, reverse=True)
    cam.set_modulation_frequency(freqs[2])
    cam.set_modulation_frequency(12000)
    with pytest.raises(ValueError, match="offers"):
        cam.set_modulation_frequency(12345)
    cam.set_roi(4, 323, 6, 125)
    with pytest.raises(ravik.Error):
        cam.set_roi(5, 323, 6, 125)
    assert cam.snapshot().shape == (240, 320)


def test_epc_settings_are_refused_for_an_opt8241_camera(opt):
    vc, cam = opt
    for call in (lambda: cam.set_integration_time(100), cam.modulation_frequencies,
                 lambda: cam.set_min_amplitude(3)):
        with pytest.raises(ravik.Error, match="EPC"):
            call()
    with pytest.raises(ravik.Error, match="filter 4"):
        cam.enable_filter(ravik.FILTER_MIN_AMPLITUDE, 5)


def test_reset(opt):
    vc, cam = opt
    cam.reset(5)
    assert cam.read_registers(0x40, 1) is not None


def _chip_register(cam, address):
    return int(cam.read_registers(address, 1, target=1)[0])


def test_epc_settings_reach_their_own_camera(make_camera):
    # Two cameras: every setting is read back from the camera it was meant for, and the other
    # camera keeps its own value.
    vca, a = make_camera("epc660", scene=ravik.sim.wall(1.0))
    vcb, b = make_camera("epc660", scene=ravik.sim.wall(2.0))
    a.set_integration_time(800)
    b.set_integration_time(1200)
    assert a.get_param_int(ravik.PARAM_INTG_TIME) == 800
    assert b.get_param_int(ravik.PARAM_INTG_TIME) == 1200

    freqs = a.modulation_frequencies()
    a.set_modulation_frequency(freqs[2])
    divider = _chip_register(a, 133)  # modulation clock: 96 MHz / (4 x (divider + 1))
    assert 96000 // (4 * (divider + 1)) == freqs[2]
    assert 96000 // (4 * (_chip_register(b, 133) + 1)) == 12000

    b.set_roi(4, 323, 6, 125)
    a.set_roi(84, 243, 36, 95)
    assert _chip_register(a, 151) == 84 and _chip_register(a, 154) == 36
    assert _chip_register(b, 151) == 4 and _chip_register(b, 154) == 6

    a.set_min_amplitude(4095)
    assert a.min_amplitude() == 4095 and b.min_amplitude() != 4095
    assert ravik.valid_mask(b.snapshot().distance()).all()
