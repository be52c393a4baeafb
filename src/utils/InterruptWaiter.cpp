#include "utils/InterruptWaiter.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

void startInterruptWaiter(void (*onInterrupt)())
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    std::thread(
        [interrupt, onInterrupt]
        {
            for (;;)
            {
                int number = 0;
                if (sigwait(&interrupt, &number) == 0 && number == SIGINT)
                    onInterrupt();
            }
        })
        .detach();
}
