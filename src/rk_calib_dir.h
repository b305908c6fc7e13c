// The calibration folder: where the package step unpacks, where the EPC pipeline reads its
// calibration files and "config.txt". Library-wide setting; each open takes a copy, so a camera
// keeps the folder it was opened with.
#pragma once

#include <string>

// The folder chosen with ravik_calib_dir_cfg, host form; empty: the working folder.
std::string rk_calib_dir_base();
// The folder for a camera being opened: the base, or base/<product>-<serial> when per-camera
// folders are on (name characters outside [A-Za-z0-9._-] become '_', never a leading '.').
std::string rk_calib_dir_for(const char *product, const char *serial);
// Makes the folder and its parents when missing; false (reported once per folder and process,
// at error level) when it cannot be made or written.
bool rk_calib_dir_prepare(const std::string &folder);
// folder + "/" + name (just name for the working folder).
std::string rk_calib_dir_join(const std::string &folder, const std::string &name);
