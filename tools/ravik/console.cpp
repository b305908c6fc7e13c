#include "console.h"

#include <fcntl.h>
#include <unistd.h>

namespace ravik::tool {

namespace {

FILE *g_out = nullptr;  // the original standard output while fd 1 points at standard error
int g_saved_fd = -1;

}  // namespace

FILE *tool_stdout() {
    return g_out ? g_out : stdout;
}

void library_console_to_stderr() {
    if (g_out) return;
    fflush(stdout);
    // Close-on-exec: a program started later inherits the restored fd 1, not this copy.
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;
    FILE *out = fdopen(saved, "w");
    if (!out) {
        close(saved);
        return;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fclose(out);
        return;
    }
    // The library's lines then interleave with the tool's notes on standard error in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_saved_fd = saved;
    g_out = out;
}

bool stdout_redirected() {
    return g_out != nullptr;
}

void restore_stdout() {
    if (!g_out) return;
    fflush(stdout);
    fflush(g_out);
    dup2(g_saved_fd, STDOUT_FILENO);
    fclose(g_out);
    g_out = nullptr;
    g_saved_fd = -1;
}

}  // namespace ravik::tool
