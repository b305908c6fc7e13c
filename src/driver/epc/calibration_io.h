// Bounded text reading for the calibration files: a line is walked token by token straight
// from the file, so a line of any length costs no memory, and a token longer than the
// scratch buffer is cut rather than grown.
#pragma once

#include <cstdint>
#include <cstdio>

namespace epc {

constexpr int kCalTokenMax = 63;

// Reads the next line of fp and calls onToken(text) for each blank-separated word, the text
// NUL-terminated and cut to kCalTokenMax characters. onToken returns false to ignore the rest
// of the line (it is still consumed). Returns false when the file ends before the line has a
// single character.
template <class F>
bool calReadLineTokens(FILE *fp, F &&onToken) {
    char tok[kCalTokenMax + 1];
    int len = 0;
    bool any = false;
    bool want = true;
    for (;;) {
        const int c = getc_unlocked(fp);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            if (len > 0 && want) {
                tok[len] = '\0';
                want = onToken(static_cast<const char *>(tok));
            }
            len = 0;
            continue;
        }
        if (len < kCalTokenMax) tok[len++] = static_cast<char>(c);
    }
    if (len > 0 && want) {
        tok[len] = '\0';
        onToken(static_cast<const char *>(tok));
    }
    return any;
}

// Leading decimal integer of a word, saturated to 32 bits; 0 when it does not start with one.
int32_t calParseInt(const char *text);
// Leading decimal number of a word; 0 when it does not start with one or is not finite.
double calParseDouble(const char *text);

}  // namespace epc
