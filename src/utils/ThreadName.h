#pragma once

#include <string>

// What the operating system gets of a name longer than the 15 characters Linux takes for a thread.
enum class LongThreadName
{
    Shortened, // its first 15 characters
    Offered,   // the whole name, which the system refuses: the thread keeps the name it had
};

// Names the calling thread: the full name is kept for the thread itself (currentThreadName), and the
// operating system is offered it under `rule`. The system's answer is ignored.
void nameCurrentThread(const std::string& name, LongThreadName rule);
// The name given to the calling thread; empty when none was.
const std::string& currentThreadName();
