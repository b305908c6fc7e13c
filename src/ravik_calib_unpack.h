// The received calibration package turned into the driver's files: the ZIP archive is cut out
// of the package file, unpacked into the handle's folder, and its "calib_and_param.bin" split
// into the parameter file and the distance-image file.
#pragma once

#include <atomic>

namespace rk::calib {

// Entries unpacked since the library was loaded; it only numbers the log lines.
extern std::atomic<int> i;

// Per-entry callback of the unpacking: counts the entry and logs it with the total that arg
// points to. Returns 0 so that the unpacking goes on.
int on_extract_to_folder_entry(const char *path, void *arg);

// Splits the package file: its first 16 bytes become the parameter file, the rest the image
// file; the package file is then deleted. Both outputs appear together and complete, or not at
// all. True when the split completed.
bool _parse_file_ex(const char *img_file, const char *param_file, const char *pkg_file);

// Everything after the package reached pkg_file: header check, "tmp.zip", unpacking into
// folder (library form, e.g. ".\"), search for the package file and the split. pkg_file stays
// for the caller to delete; "tmp.zip" is deleted unless the unpacking failed.
void unpack_package_file(const char *pkg_file, const char *folder, const char *img_file,
                         const char *param_file);

}  // namespace rk::calib
