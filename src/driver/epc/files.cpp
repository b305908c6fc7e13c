// Paths in the camera's calibration folder.
#include "driver/epc/files.h"

#include <sys/stat.h>

#include "driver/epc/pipeline.h"

namespace epc {

void filesSetFolder(const std::string &folder) {
    pipe().files.folder = folder;
}

const std::string &filesFolder() {
    return pipe().files.folder;
}

std::string filesPath(const char *name) {
    const std::string &folder = pipe().files.folder;
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool filesWhole(const char *name, long long min_bytes) {
    struct stat st {};
    return stat(filesPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<long long>(st.st_size) >= min_bytes;
}

bool filesPresent(const char *name) {
    struct stat st {};
    return lstat(filesPath(name).c_str(), &st) == 0;
}

}  // namespace epc
