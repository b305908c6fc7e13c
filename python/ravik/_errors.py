"""Exceptions raised by the ravik module."""

import builtins


class Error(Exception):
    """A call into libravik failed.

    Attributes:
        code: the library's result code (a negative capture error code such as -7 for
            RAVIK_ERR_CAP_STALL, or -1 where the library only reports failure).
        name: the library's name for that code (``ravik_error_name``), e.g.
            "RAVIK_ERR_CAP_STALL"; "**UNKNOWN**" for codes it does not name.
        function: the library function that failed, or None.
    """

    def __init__(self, message, code=-1, name="**UNKNOWN**", function=None):
        super().__init__(message)
        self.code = code
        self.name = name
        self.function = function


class ClosedError(Error):
    """The camera was closed (by close(), or by another thread while this call waited)."""


class TimeoutError(Error, builtins.TimeoutError):
    """No frame arrived within the time-out. Also a built-in TimeoutError."""

    def __new__(cls, message, *args, **kwargs):
        # OSError would read the extra arguments as errno and strerror.
        return builtins.TimeoutError.__new__(cls, message)

    def __init__(self, message, code=-1, name="**UNKNOWN**", function=None):
        Error.__init__(self, message, code, name, function)
