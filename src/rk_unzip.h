// Unpacking a ZIP archive file into a folder (libzip), for archives that come from outside.
//
// The destination is the folder followed by "\" unless it already ends in "/" or "\" (an empty
// folder is the working folder). For each entry in archive order the entry's name is appended,
// every missing folder on that path is made, a file entry's content is written to that path
// (replacing an existing file) and given the entry's modification time, a folder entry is only
// made; then the callback gets the path (library form). Both "/" and "\" separate folders.
//
// Nothing is written outside the destination: before anything is unpacked, an archive with an
// entry whose name is absolute (a leading separator or drive), has a ".." part or is a symbolic
// link, or whose entries together unpack to more than RK_UNZIP_MAX_TOTAL bytes, is refused with
// a message naming the entry. While unpacking, no link already in the destination is followed.
// Each file appears complete or not at all (written under a temporary name, then renamed).
#pragma once

#include <cstdint>

#define RK_UNZIP_MAX_PATH 32767
#define RK_UNZIP_MAX_TOTAL (256u << 20)

enum {
    RK_UNZIP_OK = 0,
    RK_UNZIP_ERR_ARCHIVE = -1,  // archive not readable
    RK_UNZIP_ERR_WRITE = -2,    // a folder or file could not be made or written
    RK_UNZIP_ERR_ENTRY = -3,    // an entry could not be decompressed (or differs from its size)
    RK_UNZIP_ERR_UNSAFE = -4,   // an entry would land outside the folder, or is a link
    RK_UNZIP_ERR_SIZE = -5,     // the entries would unpack to more than RK_UNZIP_MAX_TOTAL
    RK_UNZIP_ERR_STOPPED = -6,  // the callback returned a negative value
};

// Called after each entry with its path; a negative result ends the unpacking with failure.
typedef int (*rk_unzip_entry_cb)(const char *path, void *arg);

// RK_UNZIP_OK when every entry was unpacked, else one of the negative codes above. Entries
// unpacked before a failure stay in the folder.
int rk_unzip_to_folder(const char *zip_file, const char *folder, rk_unzip_entry_cb cb, void *arg);
