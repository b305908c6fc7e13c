// An output file that appears complete or not at all: it is written under a temporary name in
// its own folder and renamed into place by commit(). Neither the temporary nor the final name
// is ever followed when it is a symbolic link (the rename replaces a link, never its target).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>

class rk_out_file {
  public:
    rk_out_file() = default;
    ~rk_out_file();  // discards what was not committed
    rk_out_file(const rk_out_file &) = delete;
    rk_out_file &operator=(const rk_out_file &) = delete;

    // Starts the file `name` (one path component) inside the open folder dir_fd.
    bool open_at(int dir_fd, const std::string &name);
    // Starts the file at a host path; its folder must exist.
    bool open(const std::string &host_path);
    bool write(const void *data, size_t len);
    // Gives the file its modification (and access) time before it is renamed.
    bool set_mtime(time_t mtime);
    // Closes and renames into place; false (and nothing left behind) on any failure.
    bool commit();
    // As commit(), but never over an existing name of any kind: then *existed is set, the
    // temporary file goes and the existing one stays as it is.
    bool commit_new(bool *existed);
    // Removes the temporary file; safe to call more than once.
    void discard();

  private:
    bool start(const std::string &name);

    int dir_fd_ = -1;
    bool own_dir_ = false;
    int fd_ = -1;
    std::string tmp_;
    std::string name_;
};
