/*
 * Sends a kernel, certificate first and program after it, as one run of raw bytes through a packet
 * adapter. The certificate's place comes from the settings, so they have to be given before the
 * image; setProgData then cuts that range out of the image and puts it in front of the rest. A run
 * is a chain of callbacks: baud rate, raw mode on, sendChunk and chunkSent in turn until mKernel
 * is used up, raw mode off. The launch is reported only after that last step has succeeded.
 */
#include "loaders/loader/ti_c29_uart_loader/TiC29UartLoader.h"

#include "loaders/loader/LoaderFields.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>

namespace
{

constexpr unsigned char kImageAddress = 1;
constexpr std::size_t kChunkSize = 512;

const char* const kRawModeOn = R"({"param":"enable_raw_mode", "value":true})";
const char* const kRawModeOff = R"({"param":"enable_raw_mode", "value":false})";

const char* const kUnprocessable = "Unable to process binary data";

} // namespace

// The run holds the I/O context until cancelled.
TiC29UartLoader::TiC29UartLoader() : BootRomLoader("TiC29UartLoader", "", {.holdsIo = true}) {}

TiC29UartLoader::~TiC29UartLoader() = default;

bool TiC29UartLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "chip")
        return setChip(value);
    if (name == "settings")
        return setSettings(value);
    if (name == "runmode")
        return refuse("Operation no supported.");
    // Other parameter names are accepted without effect.
    return true;
}

bool TiC29UartLoader::setChip(const std::string& value)
{
    return LoaderFields::readChip(value, mChip, mMessage);
}

bool TiC29UartLoader::setSettings(const std::string& value)
{
    rapidjson::Document document;
    const rapidjson::Value* settings = settingsMember(document, value);
    if (settings == nullptr)
        return false;

    // Keys are taken in order; one that fails stops the rest, the ones before it stay in force.
    bool present = false;
    if (!readBaudRateArray(*settings, mBaudRate, present))
        return false;

    // A mode that is missing or not a string passes; only a string other than "boot" is refused.
    const auto mode = settings->FindMember("mode");
    if (mode != settings->MemberEnd() && mode->value.IsString() && std::string(mode->value.GetString()) != "boot")
        return refuse("Unknown mode.");

    const auto blocks = settings->FindMember("certified_blocks");
    if (blocks != settings->MemberEnd() && blocks->value.IsObject())
    {
        for (const auto& block : blocks->value.GetObject())
        {
            if (!block.value.IsArray())
                continue;
            std::vector<std::uint32_t> numbers;
            for (const auto& element : block.value.GetArray())
            {
                // Elements that do not convert are left out, which shortens the list: one such
                // among four leaves three numbers, and setProgData then refuses a "CPU1" entry.
                std::uint32_t number = 0;
                if (jsonInteger32(element, number))
                    numbers.push_back(number);
            }
            // Replaces the entry of the same name; names not mentioned in these settings keep what
            // an earlier call stored.
            mCertifiedBlocks[block.name.GetString()] = std::move(numbers);
        }
    }

    // The pair holds first and last address, both inclusive: 0x1000 and 0x1FFF give a length of
    // 0x1000.
    const auto cert = settings->FindMember("cert");
    if (cert != settings->MemberEnd() && cert->value.IsArray() && cert->value.Size() == 2)
    {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        // A last address below the first would wrap the length to about 4 GiB: that form is ignored too.
        if (jsonInteger32(cert->value[0], first) && jsonInteger32(cert->value[1], last) && last >= first)
        {
            mCertAddress = first;
            mCertLength = last - first + 1;
        }
    }
    return true;
}

bool TiC29UartLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    std::uint32_t address = mCertAddress;
    std::uint32_t length = mCertLength;
    // A "CPU1" entry takes precedence over the range from "cert", whichever of the two was set
    // last.
    const auto block = mCertifiedBlocks.find("CPU1");
    if (block != mCertifiedBlocks.end())
    {
        // Four numbers are required, though only the first two, address and length, are used here.
        if (block->second.size() != 4)
            return refuse("Certified block info not valid.");
        address = block->second[0];
        length = block->second[1];
    }
    if (!image)
        return refuse("Missing certificate.");

    // Both blocks fill their gaps: a stray segment far from the rest would make them as wide as the address
    // space.
    if (image->getBinaryBlockSize(address, length) > ProgData::kMaxFilledBlockBytes)
        return refuse(kUnprocessable);
    std::vector<std::uint8_t> kernel = image->getBinaryBlock(address, length, 0x00);
    if (kernel.empty())
        return refuse("Missing certificate.");
    // Has to come after the certificate was copied and before the rest is read, or its bytes would
    // be sent twice. The caller's image is changed by this, even if the size check below refuses
    // it.
    image->removeDataBlock(address, length);
    if (kernel.size() + image->getSingleBinaryBlockSize() > ProgData::kMaxFilledBlockBytes)
        return refuse(kUnprocessable);
    // Gaps in the program are filled with 0xFF, those in the certificate range above with 0x00.
    const std::vector<std::uint8_t> rest = image->getAsSingleBinaryBlock(0xFF);
    // The two parts are joined without padding: 0x1000 certificate bytes and 0x3000 program bytes
    // make 0x4000, which is 32 chunks of 512.
    kernel.insert(kernel.end(), rest.begin(), rest.end());
    // Assigned only after every check has passed, so a refusal leaves the earlier kernel in place.
    mKernel = std::move(kernel);
    mChunkSize = kChunkSize;
    return true;
}

void TiC29UartLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback), [this] { setBaudRate(); });
}

void TiC29UartLoader::setBaudRate()
{
    sendParameter((boost::format(R"({"param":"baudrate", "value":%1%})") % mBaudRate).str(), [this] { enterRawMode(); },
                  {"Setting baudrate failed."});
}

void TiC29UartLoader::enterRawMode()
{
    sendParameter(kRawModeOn, [this] { sendChunk(0); }, {"Going to raw transmission failed.", true});
}

// Sends the chunk at offset and leaves the follow-up to chunkSent. A kernel of 1300 bytes goes out
// as 512, 512 and 276; the last chunk is not padded.
void TiC29UartLoader::sendChunk(std::size_t offset)
{
    mProgress = fraction(offset, mKernel.size());
    // chunkSent ends the transfer itself after the last chunk, so this is reached only for an
    // empty kernel. Raw mode is then switched off with no programming events reported.
    if (offset >= mKernel.size())
    {
        leaveRawMode();
        return;
    }
    const std::size_t length = std::min(mChunkSize, mKernel.size() - offset);
    const auto begin = mKernel.begin() + static_cast<std::ptrdiff_t>(offset);
    send(NetDataUnit::getSharedInstance(NetDataUnit::Request,
                                        std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(length)),
                                        kImageAddress, kSourceAddress),
         [this, offset, length](const boost::system::error_code& code, const Unit& unit)
         { chunkSent(code, unit, offset, length); });
}

void TiC29UartLoader::chunkSent(const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit,
                                std::size_t offset, std::size_t length)
{
    // The order matters: an abort and a timeout are also set error codes, so the general test
    // further down would swallow both and lose their own outcome.
    if (isAborted(code))
        return canceled();
    if (code == boost::asio::error::timed_out)
        return fail("Receive timeout.");
    if (code || !unit)
        return fail("Transmit failed.", true);
    // A unit can arrive without a transport error and still carry a failed result, so both are
    // checked.
    if (unit->mResult != NetDataUnit::Ok)
        return fail("Echo verification failed.");

    // The connection is reported only once the first chunk has been confirmed, ahead of that
    // chunk's own progress event.
    if (offset == 0)
    {
        report(LoaderEvent::makeConnectionEstablished());
        report(LoaderEvent::makeInfo("Downloading kernel..."));
    }
    // The position is the byte offset in mKernel, not a device address.
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(offset), length));
    if (offset + length < mKernel.size())
    {
        sendChunk(offset + length);
        return;
    }
    // Set by hand, because sendChunk, which otherwise updates the progress, is not called again
    // after the last chunk.
    mProgress = 1.0;
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    leaveRawMode();
}

// A failure here fails the whole run, even though all the bytes have been confirmed by then.
void TiC29UartLoader::leaveRawMode()
{
    sendParameter(kRawModeOff, [this] { finish(Completed, LoaderEvent::makeApplicationLaunched()); },
                  {"Going to raw transmission failed.", true});
}
