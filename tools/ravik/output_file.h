// Files written under a temporary name beside their final name and renamed into place once
// complete, so that an interrupted run never leaves a truncated file under the final name.
// Only regular files are written: a symbolic link is written through (its target replaced,
// the link kept), and a folder, device, FIFO or socket is refused as a wrong argument.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ravik::tool {

class OutputFile {
  public:
    // Creates "<dir>/.<name>.XXXXXX" beside the target (output_target); throws Error (failure)
    // when the folder is not writable, a usage error when the target is not a regular file.
    explicit OutputFile(std::string path);
    ~OutputFile();  // removes the temporary file unless commit() succeeded
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *stream() { return f_; }
    int fd() const;
    const std::string &path() const { return path_; }
    // The temporary file, for a writer that opens the file by name itself.
    const std::string &temp_path() const { return tmp_; }
    void write(const void *data, size_t len);  // throws Error on a short write
    // Writes go straight to the file from here on (call before the first write), so that a
    // failed write leaves nothing buffered behind the bytes already in the file.
    void unbuffered();
    // Cuts the file back to its first size bytes; false when that fails.
    bool cut_back(uint64_t size);
    // Flushes, syncs, closes and renames into place; throws Error on any failure.
    void commit();

  private:
    std::string path_;
    std::string target_;
    std::string tmp_;
    FILE *f_ = nullptr;
};

// Makes the folder (and its parents) when missing and checks that files can be created in it;
// a folder that cannot be used is a usage error (the argument is wrong).
void prepare_output_folder(const std::string &dir);

// The file that writing to path replaces: path itself when missing or a regular file, a
// symbolic link's final target when that is a regular file; anything else is a usage error.
// Commands call it on their outputs before any work starts.
std::string output_target(const std::string &path);

// output_target of every path, before any work starts: a command that writes several files
// refuses the run when any of them may not be written, rather than stopping half-way.
void check_outputs(const std::vector<std::string> &paths);

// A file the tool reads (an input, a log to append to) must be a regular file: reading a FIFO
// or a device would block or never end. A usage error otherwise.
void require_input_file(const std::string &path);

bool file_exists(const std::string &path);

}  // namespace ravik::tool
