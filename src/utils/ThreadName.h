#pragma once

#include <string>

// Names the calling thread: the full name is kept for the thread itself, and the operating system gets
// as much of it as it accepts (15 characters on Linux).
void nameCurrentThread(const std::string& name);
// The name given to the calling thread; empty when none was.
const std::string& currentThreadName();
