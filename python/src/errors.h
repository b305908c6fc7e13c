// Errors of the binding. A failed library call throws LibError, which the module turns into
// ravik.Error (or ravik.ClosedError, ravik.TimeoutError) carrying the library's code, the name
// the library gives it and the function that failed. Wrong arguments raise TypeError and
// ValueError (pybind11::type_error, pybind11::value_error) before the library is called.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace rkpy {

class LibError : public std::runtime_error {
  public:
    enum class Kind { error, closed, timeout };

    LibError(const std::string &message, int code = -1, std::string function = {},
             Kind kind = Kind::error)
        : std::runtime_error(message), code_(code), function_(std::move(function)), kind_(kind) {}

    int code() const { return code_; }
    const std::string &function() const { return function_; }
    Kind kind() const { return kind_; }

  private:
    int code_;
    std::string function_;
    Kind kind_;
};

[[noreturn]] void throw_closed();

// The Python exception object for e (needs the GIL).
pybind11::object python_error(const LibError &e);

// Imports ravik._errors and installs the translation of LibError.
void register_errors(pybind11::module_ &m);

}  // namespace rkpy
