// The received calibration package turned into the driver's files: the ZIP archive that follows
// the package header is unpacked into the camera's folder, and its "calib_and_param.bin", taken
// into memory, is split into the parameter file and the distance-image file there. No
// intermediate file is written, and no existing file is replaced.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rk::calib {

// Entries unpacked since the library was loaded; it only numbers the log lines.
extern std::atomic<int> i;

// Per-entry callback of the unpacking: counts the entry and logs it with the total that arg
// points to. Returns 0 so that the unpacking goes on.
int on_extract_to_folder_entry(const char *path, void *arg);

// Splits the package file: its first 16 bytes become the parameter file, the rest the image
// file; the package file is then deleted. Neither output replaces an existing file; both appear
// complete or not at all, the image file last. True when the split completed.
bool _parse_file_ex(const char *img_file, const char *param_file, const char *pkg_file);

// The package of len bytes: header check, the archive unpacked into folder (library form, e.g.
// ".\" or "/home/u/.cache/ravik/cam/"), then the package entry split into img_file and
// param_file, bare names placed in folder. A refused archive leaves nothing behind; files that
// exist already stay as they are (logged).
void unpack_package(const uint8_t *pkg, size_t len, const char *folder, const char *img_file,
                    const char *param_file);

// The same for a package file (read into memory, at most 64 MiB); pkg_file stays for the caller.
void unpack_package_file(const char *pkg_file, const char *folder, const char *img_file,
                         const char *param_file);

}  // namespace rk::calib
