// The folder a camera's calibration files and "config.txt" live in: taken at the camera's open
// and kept in its pipeline, so a later change of the library's setting never moves an open
// camera's files.
#pragma once

#include <string>

namespace epc {

struct FilesState {
    std::string folder;  // host form; empty: the working folder
    // "config.txt" was created by this camera's pipeline (so it may be written again), or was
    // found there and is kept as it is (said once).
    bool configOwned = false;
    bool configKeptSaid = false;
};

void filesSetFolder(const std::string &folder);
const std::string &filesFolder();
// The path of a file of the camera's folder.
std::string filesPath(const char *name);
// A regular file (never a folder) of at least min_bytes; links are followed, as the loaders do.
bool filesWhole(const char *name, long long min_bytes);
// A file of that name exists (of any kind).
bool filesPresent(const char *name);

}  // namespace epc
