#include "utils/InterruptWaiter.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

void startInterruptWaiter(std::function<void()> onInterrupt)
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    std::thread([interrupt, onInterrupt = std::move(onInterrupt)] {
        for (;;)
        {
            int signalNumber = 0;
            if (sigwait(&interrupt, &signalNumber) == 0 && signalNumber == SIGINT)
                onInterrupt();
        }
    }).detach();
}
