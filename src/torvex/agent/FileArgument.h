#pragma once

#include <string>

namespace agent {

// The check of a tool's path argument that the tool, or a child it runs, opens and reads as a file. A FIFO,
// a device, a directory or a socket is refused before anything opens it: a FIFO without a writer would
// block the call (and with it every later request), a device would be read without end. A path that names
// nothing passes; its reader reports the missing file in its own words.
// Empty when the path may be read; otherwise the refusal, "'<argument>' names a FIFO, not a regular file:
// <path>." followed by a blank and `hint`, which says what to pass instead.
std::string fileArgumentRefusal(const char* argument, const std::string& path, const std::string& hint);

} // namespace agent
