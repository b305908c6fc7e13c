"""ravik: depth cameras (OPT8241, EPC660/EPC635) from Python, through libravik.

    import ravik

    with ravik.Camera() as cam:               # the first camera found
        for frame in cam.frames(10):
            d = frame.distance()              # float32 (height, width), metres
            print(frame.index, d[ravik.valid_mask(d)].mean())

Frames are numpy arrays: Frame.distance(), gray(), point_cloud(), colorize(); raw bytes in
Frame.raw. Frame files: save_distance/load_distance, save_gray/load_gray. Errors of the library
raise ravik.Error (code and name of the library's error), wrong arguments TypeError and
ValueError.

No camera at hand: ``python3 -m ravik.sim run script.py`` runs a script against a virtual
camera (see ravik.sim).
"""

import atexit as _atexit
import collections as _collections
import os as _os

import numpy as _np

from ._errors import ClosedError, Error, TimeoutError
from . import _ravik
from ._ravik import (
    Camera,
    DeviceInfo,
    DeviceWatch,
    Frame,
    FrameInfo,
    FrameIterator,
    calc_threads,
    colorize,
    devices,
    error_name,
    load_distance,
    load_gray,
    log_config,
    on_device_change,
    point_cloud,
    save_distance,
    save_gray,
)



def _cache_folder():
    """$XDG_CACHE_HOME/ravik (when absolute), else ~/.cache/ravik."""
    xdg = _os.environ.get("XDG_CACHE_HOME", "")
    base = xdg if _os.path.isabs(xdg) else _os.path.join(_os.path.expanduser("~"), ".cache")
    return _os.path.join(base, "ravik")


def set_calibration_dir(path=None):
    """Where cameras opened from now on keep their EPC calibration files and config.txt.

    None (the default at import): a folder of each camera's own, PRODUCT-SERIAL, below
    $XDG_CACHE_HOME/ravik (else ~/.cache/ravik). A path: that folder for every camera ("." is the
    working folder). A camera already open keeps its folder.
    """
    if path is None:
        _ravik._set_calibration_dir(_cache_folder(), True)
        return
    folder = _os.fspath(path)
    if not isinstance(folder, str):
        folder = _os.fsdecode(folder)
    _ravik._set_calibration_dir(folder, False)


set_calibration_dir()

__version__ = "2.100.0"
VERSION_TEXT = _ravik.VERSION_TEXT

# Filters of the EPC chip driver (Camera.enable_filter / disable_filter).
FILTER_LENS = 0  #: lens undistortion of decoded images (no argument)
FILTER_PIXEL_CALIB = 1  #: pixel calibration; one option byte, 2 reloads the calibration
FILTER_MIN_AMPLITUDE = 4  #: minimum amplitude (an integer)

# Distances the EPC driver puts where a pixel has no measurement (metres).
MARKER_LOW_AMPLITUDE = 65.3
MARKER_SATURATION = 65.4
MARKER_ADC_OVERFLOW = 65.5
#: Distances the library counts as measurements lie in (0, MAX_DISTANCE).
MAX_DISTANCE = 60.0

# Register targets and parameter ids the library itself uses.
TARGET_CHIP = 1
PARAM_DEV_MODE = 0
PARAM_VENDOR = 2
PARAM_PRODUCT = 3
PARAM_SERIAL = 5
PARAM_CHIP_INFO = 7
PARAM_CALIB_INFO = 8
PARAM_FRAME_MODE = 10
PARAM_INTG_TIME = 13
PARAM_TEMPERATURE = 15

# Capture error codes (Error.code).
ERR_CAP_TIMEOUT = -5
ERR_CAP_STALL = -7
ERR_CAP_ERROR = -8
ERR_CAP_UNKNOWN = -10


class Intrinsics(tuple):
    """Pinhole camera for point clouds: cx, cy, fx, fy in pixels; scale turns an image value
    into metres (1.0 for distance images in metres)."""

    __slots__ = ()

    def __new__(cls, cx, cy, fx, fy, scale=1.0):
        return tuple.__new__(cls, (float(cx), float(cy), float(fx), float(fy), float(scale)))

    cx = property(lambda self: self[0])
    cy = property(lambda self: self[1])
    fx = property(lambda self: self[2])
    fy = property(lambda self: self[3])
    scale = property(lambda self: self[4])

    def __repr__(self):
        return "Intrinsics(cx=%g, cy=%g, fx=%g, fy=%g, scale=%g)" % self


class CameraIntrinsics(_collections.namedtuple(
        "CameraIntrinsics", "width height fx fy cx cy k1 k2 p1 p2 k3")):
    """A camera's lens at one image size, as OpenCV, ROS and Open3D take it: focal lengths and
    principal point in pixels (pixel centres at whole numbers) and the Brown-Conrady
    distortion k1, k2, p1, p2, k3."""

    __slots__ = ()

    @property
    def camera_matrix(self):
        """3 x 3 float64 [[fx, 0, cx], [0, fy, cy], [0, 0, 1]]."""
        return _np.array([[self.fx, 0, self.cx], [0, self.fy, self.cy], [0, 0, 1]])

    @property
    def distortion(self):
        """float64 (k1, k2, p1, p2, k3), OpenCV's order."""
        return _np.array([self.k1, self.k2, self.p1, self.p2, self.k3])


def valid_mask(distance):
    """True where a distance image holds a measurement (0 < d < MAX_DISTANCE)."""
    d = _np.asarray(distance)
    return (d > 0) & (d < MAX_DISTANCE)


# Device watches end and cameras still open are closed before the library stops.
_atexit.register(_ravik._shutdown)

__all__ = [
    "Camera", "ClosedError", "DeviceInfo", "DeviceWatch", "Error", "Frame", "FrameInfo", "FrameIterator",
    "CameraIntrinsics", "Intrinsics", "TimeoutError", "calc_threads", "colorize", "devices", "error_name",
    "load_distance", "load_gray", "log_config", "on_device_change", "point_cloud", "save_distance", "save_gray",
    "valid_mask", "FILTER_LENS", "FILTER_PIXEL_CALIB", "FILTER_MIN_AMPLITUDE",
    "MARKER_LOW_AMPLITUDE", "MARKER_SATURATION", "MARKER_ADC_OVERFLOW", "MAX_DISTANCE",
    "TARGET_CHIP", "VERSION_TEXT",
]
