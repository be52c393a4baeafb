// Configuration, open and close of the SocketCAN adapter (its frame transfer is in SocketCanTransfer.cpp).
#include "kxcan/can/socket_can/SocketCanAdapter_p.h"

#include "image/LoggingProvider.h"
#include "kxcan/can/CanBitTiming.h"
#include "kxcan/can/socket_can/CanLinkClient.h"
#include "kxcan/can/socket_can/SocketCanLink.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>

#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

constexpr std::uint32_t kLargestBitRate = 0x7FFFFFFF;
const char* const kIoThreadName = "SocketCanAdapter IoService";

// The placeholder is positional, so a text may name the interface more than once and still take
// one argument, as the 'ip link' hint in open() does.
std::string interfaceText(const char* format, const std::string& channel)
{
    return (boost::format(format) % channel).str();
}

} // namespace

SocketCanSystem systemSocketCan()
{
    return {systemCanSocketCalls(), systemNetlinkCalls()};
}

SocketCanAdapter_p::SocketCanAdapter_p(std::string channelName, std::uint32_t bitRate, const SocketCanSystem& system,
    const boost::filesystem::path& settingsFile)
    : channelName_(std::move(channelName)), bitRate_(bitRate), system_(system)
{
    // Runs after the member initializers, so a "bit_timing" line in the file replaces the bit rate
    // passed by the caller.
    applySettingsFile(settingsFile);
    // A mask of 0 compares no identifier bit, so every data and remote frame passes until
    // setAcceptanceFilter() narrows it.
    kernelFilters_[0] = can_filter{0, 0};
}

SocketCanAdapter_p::~SocketCanAdapter_p()
{
    if (open_)
    {
        // An exception that leaves a destructor ends the process, so a failing close() is only
        // logged here.
        try
        {
            close();
        }
        catch (...)
        {
            LoggingProviderInst::log(LoggingProvider::Error, "Exception in destructor ~SocketCanAdapter_p.", "");
        }
    }
    // Still joinable only when close() did not get as far as its join; destroying a joinable
    // std::thread would call std::terminate.
    if (ioThread_.joinable())
        ioThread_.detach();
}

void SocketCanAdapter_p::applySettingsFile(const boost::filesystem::path& settingsFile)
{
    // An empty path or an absent file is no error: the constructor's arguments then stay as they
    // are.
    if (settingsFile.empty() || !boost::filesystem::exists(settingsFile))
        return;
    std::ifstream file(settingsFile.string());
    if (!file)
        throw std::runtime_error("Unable to read the settings file " + settingsFile.string() + ".");
    // Every line in file order, a repeated name included (a later "bit_timing" replaces an earlier one);
    // names inside a section come as "section.name" and are refused like any unknown name.
    const boost::program_options::options_description noDeclaredOptions;
    // parsed_options keeps a pointer to the description it is given, so noDeclaredOptions has to
    // outlive it.
    boost::program_options::parsed_options settings(&noDeclaredOptions);
    // The syntax error type derives from program_options::error, so its handler must stay ahead of
    // the general one.
    try
    {
        // The last argument lets undeclared names through; as no option is declared at all,
        // without it every setting would be rejected.
        settings = boost::program_options::parse_config_file(file, noDeclaredOptions, true);
    }
    catch (const boost::program_options::invalid_config_file_syntax& refusal)
    {
        // The reader's own words, put together here: its what() fills the placeholder "%invalid_line%" with
        // the line until none is left, which never ends for a line that holds the placeholder itself.
        throw std::runtime_error("Unable to read the settings file " + settingsFile.string() +
                                 ": the options configuration file contains an invalid line '" + refusal.tokens() + "'");
    }
    catch (const boost::program_options::error& refusal)
    {
        throw std::runtime_error("Unable to read the settings file " + settingsFile.string() + ": " + refusal.what());
    }
    // The result of setParameter() is dropped, so an unknown name or a refused bit timing does not
    // stop construction. The empty check is needed because front() on an empty vector is
    // undefined.
    for (const auto& setting : settings.options)
        setParameter(setting.string_key, setting.value.empty() ? std::string() : setting.value.front());
}

bool SocketCanAdapter_p::setParameter(const std::string& name, const std::string& value)
{
    if (name == "log_file")
    {
        trace_.setTarget(value);
        return true;
    }
    // Only the exact text "yes" switches this on; every other value, "YES" or "1" included,
    // switches it off.
    if (name == "issue_immediate_ackn")
    {
        immediateConfirmation_ = value == "yes";
        return true;
    }
    if (name == "bit_timing")
        return setBitTiming(value);
    return false;
}

// Stores the timing without touching the interface; configureTiming() writes it during the next
// open(). A plain classic rate is kept as bitRate_ alone with an empty text, while a CAN FD timing
// is kept as text with fd_ set, and that text then takes precedence over bitRate_.
bool SocketCanAdapter_p::setBitTiming(const std::string& text)
{
    if (open_)
        return fail(BitTimingError, "The CAN bit timing can only change while the SocketCAN interface is closed.");
    CanBitTiming timing;
    if (!timing.parse(text))
        return fail(BitTimingError, timing.error);
    if (timing.isPlainClassic())
    {
        bitTimingText_.clear();
        fd_ = false;
        return applyNominalRate(timing.nominal.rate);
    }
    if (timing.isFd())
    {
        bitTimingText_ = timing.toString();
        fd_ = true;
        bitRate_ = timing.nominal.rate;
        return true;
    }
    return fail(
        BitTimingError, "A SocketCAN interface takes timing options only together with a CAN FD data bit rate.");
}

bool SocketCanAdapter_p::applyNominalRate(std::uint32_t rate)
{
    if (rate > kLargestBitRate)
        return false;
    bitRate_ = rate;
    return true;
}

// Asking for the rate already set succeeds even while open. A different rate needs a closed
// adapter and also drops a stored CAN FD timing, so the next open() runs classic CAN.
bool SocketCanAdapter_p::setBaudRate(std::uint32_t rate)
{
    if (rate == bitRate_)
        return true;
    if (open_ || rate > kLargestBitRate)
        return false;
    bitTimingText_.clear();
    fd_ = false;
    bitRate_ = rate;
    return true;
}

bool SocketCanAdapter_p::setAcceptanceFilter(int index, std::uint32_t identifier, std::uint32_t mask, bool extended)
{
    // There is one acceptance filter, index 0, and it reaches the kernel only in open(), hence the
    // refusal while open.
    if (index != 0 || open_)
        return false;
    const std::uint32_t bits = extended ? CAN_EFF_MASK : CAN_SFF_MASK;
    filterId_ = identifier & bits;
    filterMask_ = mask & bits;
    filterExtended_ = extended;
    kernelFilters_[0].can_id = filterId_ | (extended ? CAN_EFF_FLAG : 0);
    // The kernel passes a frame when its id and can_id agree in all the mask's bits. With both
    // flags in the mask, frame format and remote bit must match too: a standard filter 0x123 with
    // mask 0x7FF gives can_mask 0xC00007FF, which passes data frame 0x123 but neither its remote
    // frame nor extended id 0x123.
    kernelFilters_[0].can_mask = filterMask_ | CAN_EFF_FLAG | CAN_RTR_FLAG;
    return true;
}

void SocketCanAdapter_p::setError(ErrorCode_t code, const std::string& text)
{
    errorCode_ = code;
    {
        // The lock covers the text only: the code is atomic, and the trace has a mutex of its own.
        std::lock_guard<std::mutex> lock(errorMutex_);
        errorText_ = text;
    }
    trace_.line(text);
}

bool SocketCanAdapter_p::fail(ErrorCode_t code, const std::string& text)
{
    setError(code, text);
    return false;
}

// For failures while socket_ still holds the handle, or when no socket could be made;
// closeSocket() accepts both.
bool SocketCanAdapter_p::failOpen(ErrorCode_t code, const std::string& text)
{
    setError(code, text);
    closeSocket();
    return false;
}

void SocketCanAdapter_p::closeSocket()
{
    if (socket_ >= 0)
        system_.socket.close(socket_);
    socket_ = -1;
}

// Returns false with the error set when a step fails, but rethrows when the descriptor cannot take
// over the socket. The order matters: socket options, interface index, bind, bit timing, interface
// state, FD check, and the I/O thread last.
bool SocketCanAdapter_p::open()
{
    if (open_)
        return false;
    trace_.start();
    auto& calls = system_.socket;

    socket_ = calls.socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (socket_ < 0)
        return failOpen(SocketError, "Unable to create socket.");
    // Options are set before bind(), as the socket receives nothing until then and so queues no
    // frame that the filter would have refused.
    if (calls.setsockopt(socket_, SOL_CAN_RAW, CAN_RAW_FILTER, &kernelFilters_[0], sizeof(can_filter)) != 0)
        return failOpen(SocketError, "Filter configuration failed.");
    echoFilterInstalled_ = false;
    const int on = 1;
    if (fd_ && calls.setsockopt(socket_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0)
        return failOpen(FdNotSupported, interfaceText("Interface %1% does not pass CAN FD frames.", channelName_));
    // A raw CAN socket does not see its own frames by default; confirming a transmission by its
    // echo needs this option.
    if (!immediateConfirmation_ && calls.setsockopt(socket_, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) != 0)
        return failOpen(SocketError, "Unable to request the echo of transmitted CAN frames.");

    // A longer name would be cut to another interface's.
    ifreq request{};
    if (channelName_.size() >= sizeof request.ifr_name)
    {
        trace_.line("ioctl(SIOCGIFINDEX) failed.");
        return failOpen(SocketError, "Channel not found.");
    }
    // The length check above leaves room for the terminating zero that the extra byte copies.
    std::memcpy(request.ifr_name, channelName_.c_str(), channelName_.size() + 1);
    if (calls.ioctl(socket_, SIOCGIFINDEX, &request) != 0)
    {
        trace_.line("ioctl(SIOCGIFINDEX) failed.");
        return failOpen(SocketError, "Channel not found.");
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    // The index must be taken now: the ifreq results share a union, so the later flags and MTU
    // requests overwrite it, while the name stays.
    address.can_ifindex = request.ifr_ifindex;
    if (calls.bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failOpen(SocketError, "Unable to bind socket.");
    // configureTiming() has already stored its specific error, so only the socket is closed;
    // failOpen() would replace that text.
    if (!configureTiming())
    {
        closeSocket();
        return false;
    }
    if (calls.ioctl(socket_, SIOCGIFFLAGS, &request) != 0)
    {
        trace_.line("ioctl(SIOCGIFFLAGS) failed.");
        return failOpen(SocketError, "Unable to confirm that interface is up.");
    }
    if (!(request.ifr_flags & IFF_UP))
    {
        trace_.line("interface is down.");
        if (canlink::CanLinkClient(system_.netlink).start(channelName_.c_str()) != 0)
        {
            trace_.line("Unable to start interface.");
            return failOpen(SocketError,
                interfaceText("Interface %1% is down; start it with 'sudo ip link set %1% up'.", channelName_));
        }
    }
    // Checked after configureTiming(), which may have switched FD mode on. A classic interface
    // reports an MTU of 16, below the 72 bytes of an FD frame.
    if (fd_ && (calls.ioctl(socket_, SIOCGIFMTU, &request) != 0 || request.ifr_mtu < int(kFdFrameSize)))
        return failOpen(FdNotSupported, interfaceText("Interface %1% does not run in CAN FD mode.", channelName_));

    try
    {
        // If assign() throws, socket_ still holds the handle and closeSocket() closes it; once it
        // is -1, closeSocket() does nothing and the handle is not closed twice.
        descriptor_.assign(socket_);
        socket_ = -1; // the descriptor owns it now
        descriptor_.non_blocking(true);
    }
    catch (...)
    {
        doClose();
        closeSocket();
        throw;
    }
    readLoopFailed_ = false;
    // Posted before the thread starts, because io_.run() returns at once when it finds no work.
    boost::asio::post(io_, [this] { doRead(); });
    boost::asio::post(io_, [] { nameCurrentThread(kIoThreadName, LongThreadName::Offered); });
    ioThread_ = std::thread([this] { io_.run(); });
    open_ = true;
    return true;
}

bool SocketCanAdapter_p::configureTiming()
{
    // Matches names that begin with "vcan", such as "vcan0": virtual interfaces have no bit timing
    // to configure.
    if (channelName_.rfind("vcan", 0) == 0)
        return true;
    const std::string text = bitTimingText_.empty() ? std::to_string(bitRate_) : bitTimingText_;
    CanBitTiming timing;
    if (!timing.parse(text))
        return fail(BitTimingError, timing.error);
    SocketCanLink link(channelName_, system_.netlink);
    if (!link.configure(timing))
        return fail(SocketError, link.lastError);
    trace_.line("bit timing: " + text);
    return true;
}

// Ends the I/O thread first and only then clears the queues and write state, so nothing else is
// using them. Does nothing when already closed.
void SocketCanAdapter_p::close()
{
    if (!open_)
        return;
    // The descriptor belongs to the I/O thread, so closing is posted to it; run() returns once no
    // work is left, which lets the join finish.
    boost::asio::post(io_, [this] { doClose(); });
    ioThread_.join();
    // Handlers posted after the I/O thread had ended (it ends early when a read fails) run here.
    io_.restart();
    // The restart before this is required, since a context that ran out of work is stopped and
    // poll() would run nothing. The restart after it readies the context for the next open().
    io_.poll();
    io_.restart();

    writeInProgress_ = false;
    transmitQueue_.clear();
    receivedQueue_.clear();
    sentQueue_.clear();
    tracker_.clear();
    currentMessage_.reset();
    echoFilterInstalled_ = false;
    trace_.finish();
    open_ = false;
}

bool SocketCanAdapter_p::isOpen() const
{
    return open_;
}

// Returns 0 when closed, 1 for error active or warning, 2 for error passive, 3 for bus off,
// stopped or sleeping, and -1 when the state cannot be read or is another one.
int SocketCanAdapter_p::getState()
{
    if (!open_)
        return 0;
    int state = -1;
    if (canlink::CanLinkClient(system_.netlink).getState(channelName_.c_str(), &state) != 0)
        return -1;
    switch (state)
    {
    case CAN_STATE_ERROR_ACTIVE:
    case CAN_STATE_ERROR_WARNING:
        return 1;
    case CAN_STATE_ERROR_PASSIVE:
        return 2;
    case CAN_STATE_BUS_OFF:
    case CAN_STATE_STOPPED:
    case CAN_STATE_SLEEPING:
        return 3;
    default:
        return -1;
    }
}

// Either pointer may be null. A failed read gives -1, which cannot be mistaken for a count of 0.
void SocketCanAdapter_p::getErrorCounters(int* transmitErrors, int* receiveErrors)
{
    can_berr_counter counter{};
    const bool read = canlink::CanLinkClient(system_.netlink).getBerrCounter(channelName_.c_str(), &counter) == 0;
    if (transmitErrors)
        *transmitErrors = read ? int(counter.txerr) : -1;
    if (receiveErrors)
        *receiveErrors = read ? int(counter.rxerr) : -1;
}

int SocketCanAdapter_p::getErrorCode() const
{
    return errorCode_;
}

// Two codes have fixed texts; every other code, NoError included, yields the text stored last,
// whichever code that belonged to.
void SocketCanAdapter_p::getErrorDescription(int code, std::string& text, int* output)
{
    if (output)
        *output = 0;
    if (code == LengthError)
        text = "Invalid CAN message length.";
    else if (code == NotAcknowledged)
        text = "CAN frame not acknowledged on the bus.";
    else
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        text = errorText_;
    }
}
