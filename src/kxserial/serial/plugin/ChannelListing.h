#pragma once

#include <functional>
#include <string>
#include <vector>

// The channel-listing cursor of one plug-in: a list rebuilt by first() and walked by next(). Not locked;
// two listings interleaved in one process disturb each other.
class ChannelListing
{
public:
    using Refill = std::function<bool(std::vector<std::string>& names)>;

    // Rebuilds the list through `refill` and writes its first entry. False (name untouched) when the list
    // cannot be built or is empty.
    bool first(std::string& name, const Refill& refill);
    // Writes the next entry; false (name untouched) after the last one.
    bool next(std::string& name);

private:
    std::vector<std::string> mNames;
    std::size_t mIndex = 0;
};
