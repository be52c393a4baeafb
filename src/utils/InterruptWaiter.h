#pragma once

#include <functional>

// SIGINT taken on a thread of its own: it is blocked in the calling thread, and so in every thread started
// after it, and a detached waiter runs `onInterrupt` for each one outside signal context, where printing,
// posting to an event loop and taking locks are not safe. Called once, before the program starts its other
// threads.
void startInterruptWaiter(std::function<void()> onInterrupt);
