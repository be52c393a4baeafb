#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// What a loader tells its host with each progress report: a kind and, for most kinds, a compact JSON
// object with the details. Events are made in a loader plug-in and read and released by the engine, so
// both sides link this one definition; an event is never changed after it is made.
class LoaderEvent
{
public:
    enum Type : std::int32_t
    {
        NoEvent = 0,
        ConnectionEstablished = 1,
        SecurityProbed = 2,
        SecurityUnlocked = 3, // no factory makes it
        AccessAuthorized = 4,
        TargetIdentified = 5,
        FlashApiIdentified = 6,
        SomeFlashErased = 7,
        FlashEraseCompleted = 8,
        SomeMemoryProgrammed = 9,
        MemoryProgrammingCompleted = 10,
        ImageVerified = 11,
        ApplicationLaunched = 12,
        Info = 13,
        ErrorOccurred = 14,
        NegativeAcknowledge = 15,
    };

    LoaderEvent(std::int32_t type, const std::string& data);
    virtual ~LoaderEvent();

    const std::int32_t type;
    // Empty, or the text of a compact JSON object.
    const std::string data;

    static boost::shared_ptr<LoaderEvent> makeNoEvent();
    static boost::shared_ptr<LoaderEvent> makeConnectionEstablished();
    static boost::shared_ptr<LoaderEvent> makeSecurityProbed(const std::vector<std::string>& attributes);
    static boost::shared_ptr<LoaderEvent> makeAccessAuthorized();
    static boost::shared_ptr<LoaderEvent> makeTargetIdentified(const std::string& id, const std::string& revision);
    static boost::shared_ptr<LoaderEvent> makeFlashApiIdentified(const std::string& id);
    static boost::shared_ptr<LoaderEvent> makeSomeFlashErased(const std::vector<std::string>& sectors);
    static boost::shared_ptr<LoaderEvent> makeFlashEraseCompleted();
    // Both numbers are written as 32-bit signed values: the length through its low 32 bits.
    static boost::shared_ptr<LoaderEvent> makeSomeMemoryProgrammed(std::int32_t address, std::size_t length);
    static boost::shared_ptr<LoaderEvent> makeMemoryProgrammingCompleted();
    static boost::shared_ptr<LoaderEvent> makeImageVerified();
    static boost::shared_ptr<LoaderEvent> makeApplicationLaunched();
    static boost::shared_ptr<LoaderEvent> makeInfo(const std::string& info);
    static boost::shared_ptr<LoaderEvent> makeErrorOccurred(const std::string& error);
    // An ErrorOccurred event that blames the communication link rather than the device.
    static boost::shared_ptr<LoaderEvent> makeLinkError(const std::string& error);
    // A device's negative response to a service request, worded from the response code.
    static boost::shared_ptr<LoaderEvent> makeNegativeAcknowledge(std::int32_t serviceId, std::int32_t responseCode);

    // The kind's name; "Unknown" for any value outside the table.
    static std::string typeName(const LoaderEvent& event);
};

// "<null>", or the kind's name followed by ": " and the payload when there is one.
std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<LoaderEvent>& event);
