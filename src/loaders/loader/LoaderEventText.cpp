/*
 * Turns events into readable text. typeName looks the kind up in a fixed table, and the stream
 * operator prints that name and then the payload unchanged.
 */
#include "loaders/loader/LoaderEvent.h"

#include <cstdint>

std::string LoaderEvent::typeName(const LoaderEvent& event)
{
    // The position is the value of LoaderEvent::Type, so the order must match the enum; a new kind
    // needs its name at the same index, or later names shift.
    static const char* const names[] = {
        "NoEvent",
        "ConnectionEstablished",
        "SecurityProbed",
        "SecurityUnlocked",
        "AccessAuthorized",
        "TargetIdentified",
        "FlashApiIdentified",
        "SomeFlashErased",
        "FlashEraseCompleted",
        "SomeMemoryProgrammed",
        "MemoryProgrammingCompleted",
        "ImageVerified",
        "ApplicationLaunched",
        "Info",
        "ErrorOccurred",
        "NegativeAcknowledge",
    };
    // Compared unsigned, so negative kinds are unknown too.
    const auto index = static_cast<std::uint32_t>(event.type);
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "Unknown";
}

std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<LoaderEvent>& event)
{
    if (!event)
        return out << "<null>";
    out << LoaderEvent::typeName(*event);
    if (!event->data.empty())
        out << ": " << event->data;
    return out;
}
