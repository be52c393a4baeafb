/*
 * Builds progress reports, one factory to a kind. A factory passes its kind to the local make,
 * together with a JSON text from a fresh LoaderEventPayload when there are details to give. The
 * factories share no state, so they can be called in any order. Negative responses are first
 * worded by negativeResponseName, so their details travel as a readable sentence.
 */
#include "loaders/loader/LoaderEvent.h"

#include "loaders/loader/LoaderEventPayload.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

namespace {

// With `data` left out the event carries an empty text rather than "{}", and the stream operator
// then prints the kind alone.
boost::shared_ptr<LoaderEvent> make(LoaderEvent::Type type, const std::string& data = std::string())
{
    return boost::make_shared<LoaderEvent>(type, data);
}

// Codes without a case are shown as at least two upper-case hex digits: 5 gives "0x05" and 0x7F
// gives "0x7F".
std::string negativeResponseName(std::int32_t code)
{
    switch (code)
    {
    case 0x11: return "service not supported";
    case 0x12: return "subfunction not supported";
    case 0x13: return "incorrect msg length or invalid format";
    case 0x21: return "busy - repeat request";
    case 0x22: return "conditions not correct";
    case 0x24: return "request sequence error";
    case 0x31: return "request out of range";
    case 0x33: return "security access denied";
    case 0x35: return "invalid key";
    case 0x36: return "exceeded number of attempts";
    case 0x78: return "NA_RCRRP";
    default: return (boost::format("0x%02X") % code).str();
    }
}

} // namespace

// Takes a plain integer and checks no range, so an event can hold a number outside Type; typeName
// must cope with that.
LoaderEvent::LoaderEvent(std::int32_t type, const std::string& data) : type(type), data(data) {}

LoaderEvent::~LoaderEvent() = default;

boost::shared_ptr<LoaderEvent> LoaderEvent::makeNoEvent()
{
    return make(NoEvent);
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeConnectionEstablished()
{
    return make(ConnectionEstablished);
}

// An empty list still writes its member, giving {"attributes":[]}.
boost::shared_ptr<LoaderEvent> LoaderEvent::makeSecurityProbed(const std::vector<std::string>& attributes)
{
    return make(SecurityProbed, LoaderEventPayload().texts("attributes", attributes).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeAccessAuthorized()
{
    return make(AccessAuthorized);
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeTargetIdentified(const std::string& id, const std::string& revision)
{
    return make(TargetIdentified, LoaderEventPayload().text("id", id).text("rev", revision).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeFlashApiIdentified(const std::string& id)
{
    return make(FlashApiIdentified, LoaderEventPayload().text("id", id).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeSomeFlashErased(const std::vector<std::string>& sectors)
{
    return make(SomeFlashErased, LoaderEventPayload().texts("sectors", sectors).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeFlashEraseCompleted()
{
    return make(FlashEraseCompleted);
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeSomeMemoryProgrammed(std::int32_t address, std::size_t length)
{
    // Only the low 32 bits survive, and they are then read as signed: a length of 0x100000010 is
    // reported as 16, and 0x80000000 as -2147483648.
    const auto len = static_cast<std::int32_t>(static_cast<std::uint32_t>(length));
    return make(SomeMemoryProgrammed, LoaderEventPayload().integer("address", address).integer("len", len).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeMemoryProgrammingCompleted()
{
    return make(MemoryProgrammingCompleted);
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeImageVerified()
{
    return make(ImageVerified);
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeApplicationLaunched()
{
    return make(ApplicationLaunched);
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeInfo(const std::string& info)
{
    return make(Info, LoaderEventPayload().text("info", info).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeErrorOccurred(const std::string& error)
{
    return make(ErrorOccurred, LoaderEventPayload().text("error", error).finish());
}

boost::shared_ptr<LoaderEvent> LoaderEvent::makeLinkError(const std::string& error)
{
    // The kind is the same as for makeErrorOccurred, so this member is what tells the two apart. A
    // plain error leaves "link" out instead of writing false.
    return make(ErrorOccurred, LoaderEventPayload().text("error", error).flag("link", true).finish());
}

// Service 0x27 with code 0x35 reads "Negative acknowledge 'invalid key' for service 0x27." Both
// numbers survive only inside that sentence, which is stored under "error", the same key that
// ErrorOccurred events use.
boost::shared_ptr<LoaderEvent> LoaderEvent::makeNegativeAcknowledge(std::int32_t serviceId, std::int32_t responseCode)
{
    // The width of "%2$#02x" counts the 0x prefix: service 0x7 reads "0x7".
    const std::string message = (boost::format("Negative acknowledge '%1%' for service %2$#02x.") %
                                 negativeResponseName(responseCode) % serviceId)
                                    .str();
    return make(NegativeAcknowledge, LoaderEventPayload().text("error", message).finish());
}
