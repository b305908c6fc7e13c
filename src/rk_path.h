// Paths the library builds: "/" and "\" both separate folders; ".\" names the working folder.
// The library keeps its own form (for messages); the host form is what the file system gets.
#pragma once

#include <string>

bool rk_is_sep(char c);
// The host form: every "\" becomes "/", so ".\\calib_and_param.bin" is ./calib_and_param.bin.
std::string rk_host_path(const std::string &path);
// folder + "\" + name, without the "\" when the folder already ends in a separator (or is empty).
std::string rk_path_join(const std::string &folder, const std::string &name);
