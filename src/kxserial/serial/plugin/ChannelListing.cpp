/*
 * Rebuilds a name list and steps an index through it.
 */
#include "kxserial/serial/plugin/ChannelListing.h"

bool ChannelListing::first(std::string& name, const Refill& refill)
{
    mIndex = 0;
    if (!refill || !refill(mNames))
    {
        // Names left by a failed refill would otherwise come out of next().
        mNames.clear();
        return false;
    }
    return next(name);
}

bool ChannelListing::next(std::string& name)
{
    if (mIndex >= mNames.size())
        return false;
    name = mNames[mIndex++];
    return true;
}
