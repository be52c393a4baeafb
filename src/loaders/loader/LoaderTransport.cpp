/*
 * Hands a transport's requests to its run, and ends that run when the link is asked for a RAM
 * write.
 */
#include "loaders/loader/LoaderTransport.h"

#include "loaders/loader/LoaderRun.h"

void LoaderTransport::exchange(const Unit& request, const loader::ExchangeRules& rules,
                               std::function<void(const Unit& reply)> onReply)
{
    mRun.exchange(request, rules, std::move(onReply));
}

void LoaderLink::writeRam(RamWrite write, std::function<void()>)
{
    mRun.fail(write.written);
}
