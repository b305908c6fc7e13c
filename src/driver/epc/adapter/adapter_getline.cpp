// Line reader with the POSIX getline/getdelim contract, for the configuration file.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "driver/epc/adapter/adapter.h"

namespace {

// getdelim, with the buffer never grown beyond `limit` bytes: what does not fit of a longer
// line is read and dropped. The result is the length kept.
ssize_t read_delim(char **lineptr, size_t *n, int delimiter, FILE *stream, size_t limit) {
    if (!lineptr || !n || !stream) {
        errno = EINVAL;
        return -1;
    }
    if (!*lineptr) {
        *n = 128;
        *lineptr = static_cast<char *>(malloc(*n));
        if (!*lineptr) {
            *n = 0;
            errno = ENOMEM;
            return -1;
        }
    } else if (*n == 0) {
        // A buffer of no capacity is grown like a fresh one.
        char *p = static_cast<char *>(realloc(*lineptr, 128));
        if (!p) {
            errno = ENOMEM;
            return -1;
        }
        *lineptr = p;
        *n = 128;
    }

    size_t len = 0;
    bool read_any = false;
    for (;;) {
        int c = fgetc(stream);
        if (c == EOF) {
            if (ferror(stream) || !read_any) return -1;
            break;
        }
        read_any = true;
        if (*n - len < 2 && *n >= limit) {
            if (c == delimiter) break;
            continue;  // past the limit: dropped
        }
        if (*n - len < 2) {
            if (*n > 0x3FFFFFFFu) {
                errno = ERANGE;
                return -1;
            }
            size_t grown = *n * 2 < limit ? *n * 2 : limit;
            char *p = static_cast<char *>(realloc(*lineptr, grown));
            if (!p) {
                errno = ENOMEM;
                return -1;
            }
            *lineptr = p;
            *n = grown;
        }
        (*lineptr)[len++] = static_cast<char>(c);
        if (c == delimiter) break;
    }
    (*lineptr)[len] = '\0';
    return static_cast<ssize_t>(len);
}

}  // namespace

ssize_t rk_getdelim(char **lineptr, size_t *n, int delimiter, FILE *stream) {
    return read_delim(lineptr, n, delimiter, stream, SIZE_MAX);
}

ssize_t rk_getline_bounded(char **lineptr, size_t *n, FILE *stream, size_t limit) {
    if (limit < 2) {
        errno = EINVAL;
        return -1;
    }
    return read_delim(lineptr, n, '\n', stream, limit);
}

ssize_t rk_getline(char **lineptr, size_t *n, FILE *stream) {
    return rk_getdelim(lineptr, n, '\n', stream);
}
