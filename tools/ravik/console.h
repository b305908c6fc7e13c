// Standard output belongs to the tool: while the library is in use, whatever it prints on the
// console (its log and the EPC pipeline's messages) goes to standard error instead, so that
// standard output carries only the tool's own lines (one JSON document with --json).
#pragma once

#include <cstdio>

namespace ravik::tool {

// The stream the tool prints its results on: the process's standard output as it was given.
FILE *tool_stdout();

// From now on file descriptor 1 is standard error; tool_stdout() keeps the original.
void library_console_to_stderr();

bool stdout_redirected();

// Puts the original standard output back on file descriptor 1 (before running another program).
void restore_stdout();

}  // namespace ravik::tool
