// Unpacking a ZIP archive (a file or bytes in memory) into a folder (libzip), for archives that
// come from outside.
//
// The destination is the folder followed by "\" unless it already ends in "/" or "\" (an empty
// folder is the working folder). For each entry in archive order the entry's name is appended,
// every missing folder on that path is made, a file entry's content is written to that path and
// given the entry's modification time, a folder entry is only made; then the callback gets the
// path (library form). Both "/" and "\" separate folders.
//
// Nothing is written outside the destination and nothing is replaced: before anything is
// unpacked, an archive is refused, with a message naming the entry escaped, when an entry's
// name is absolute (a leading separator or drive), has a ".." part, holds a control or text
// formatting character, lies more than RK_UNZIP_MAX_DEPTH folders deep, repeats another
// entry's path, or is a symbolic link; or when it has more than RK_UNZIP_MAX_ENTRIES entries or
// its entries together unpack to more than RK_UNZIP_MAX_TOTAL bytes. Entries with a part that
// begins with "." (dot-files) and a "config.txt" at the top are skipped. A file whose path
// exists already, of whatever kind, is kept as it is and the entry is skipped (logged). While
// unpacking, no link already in the destination is followed. Each file appears complete or not
// at all (written under a temporary name, then renamed); on a failure, every file and folder
// this unpacking made is removed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define RK_UNZIP_MAX_PATH 32767
#define RK_UNZIP_MAX_TOTAL (256u << 20)
#define RK_UNZIP_MAX_ENTRIES 256
#define RK_UNZIP_MAX_DEPTH 8

enum {
    RK_UNZIP_OK = 0,
    RK_UNZIP_ERR_ARCHIVE = -1,  // archive not readable
    RK_UNZIP_ERR_WRITE = -2,    // a folder or file could not be made or written
    RK_UNZIP_ERR_ENTRY = -3,    // an entry could not be decompressed (or differs from its size)
    RK_UNZIP_ERR_UNSAFE = -4,   // an entry would land outside the folder, or is a link
    RK_UNZIP_ERR_SIZE = -5,     // the entries would unpack to more than RK_UNZIP_MAX_TOTAL
    RK_UNZIP_ERR_STOPPED = -6,  // the callback returned a negative value
    RK_UNZIP_ERR_COUNT = -7,    // more entries than RK_UNZIP_MAX_ENTRIES
};

// Called after each entry with its path; a negative result ends the unpacking with failure.
typedef int (*rk_unzip_entry_cb)(const char *path, void *arg);

// RK_UNZIP_OK when every entry was unpacked or kept, else one of the negative codes above (and
// nothing of this unpacking left in the folder).
int rk_unzip_to_folder(const char *zip_file, const char *folder, rk_unzip_entry_cb cb, void *arg);

// An entry taken into memory instead of the folder: the top-level file entry named `name`
// (exact, case-sensitive), at most max_bytes (larger: the archive is refused as too big).
struct rk_unzip_hold {
    const char *name;
    size_t max_bytes;
    std::vector<uint8_t> *content;  // filled when the archive has the entry
    bool *found;
};

// The same for an archive in memory; hold may be null.
int rk_unzip_buffer_to_folder(const void *data, size_t len, const char *folder,
                              rk_unzip_entry_cb cb, void *arg, const rk_unzip_hold *hold);
