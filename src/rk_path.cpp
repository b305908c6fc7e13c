// Library paths and their host form.
#include "rk_path.h"

bool rk_is_sep(char c) {
    return c == '/' || c == '\\';
}

std::string rk_host_path(const std::string &path) {
    std::string out = path;
    for (char &c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string rk_path_join(const std::string &folder, const std::string &name) {
    if (folder.empty() || rk_is_sep(folder.back())) return folder + name;
    return folder + "\\" + name;
}
