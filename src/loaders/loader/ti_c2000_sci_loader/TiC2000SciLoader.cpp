/*
 * Streams a program to a boot ROM over a serial line, in chunks that are each checked against
 * their echo. Settings have to arrive before the image, because setProgData encodes the bytes in
 * the format chosen at that moment. A run is then a chain of callbacks: burst size, autobaud, baud
 * rate, and after that stream and echoArrived calling each other until mBoot is used up.
 * Post-bootstrap mode goes from the burst size straight to the stream. A failed step ends the run,
 * since the next one is started only from the success callback.
 */
#include "loaders/loader/ti_c2000_sci_loader/TiC2000SciLoader.h"

#include "image/TiBootData.h"

#include <boost/format.hpp>
#include <iostream>

namespace
{

constexpr unsigned char kStreamAddress = 1;
constexpr unsigned kEchoBudgetMs = 2000;
// The 240x stream announces its word count in 16 bits.
constexpr std::uint64_t kMax240xWords = 0xFFFF;

// Low byte first, so 0x1234 goes out as 34 12; bits above the lower 16 are dropped.
void appendWord(std::vector<std::uint8_t>& bytes, std::uint32_t word)
{
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((word >> 8) & 0xFF));
}

} // namespace

TiC2000SciLoader::TiC2000SciLoader() : BootRomLoader("TiC2000SciLoader", "", RunOptions()) {}

bool TiC2000SciLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "settings")
        return setSettings(value);
    if (name == "runmode")
        return refuse("Operation no supported.");
    // Other parameter names are accepted without effect.
    return true;
}

bool TiC2000SciLoader::setSettings(const std::string& value)
{
    rapidjson::Document document;
    const rapidjson::Value* settings = settingsMember(document, value);
    if (settings == nullptr)
        return false;

    std::uint32_t rate = 0;
    bool present = false;
    if (!readBaudRateArray(*settings, rate, present))
        return false;
    // Without a rate in the settings the earlier one stays in force.
    if (present)
        mBaudRate = static_cast<std::int32_t>(rate);

    // An integer of either sign is examined, so -1 is refused, while a string or 512.5 is ignored
    // and leaves the old limit. A refusal here comes after the baud rate has been stored, and that
    // change stays.
    const auto maxLength = settings->FindMember("download_data_max_len");
    if (maxLength != settings->MemberEnd() && (maxLength->value.IsInt64() || maxLength->value.IsUint64()))
    {
        // A length of 0 would stream empty chunks for ever; one beyond 32 bits names no chunk.
        if (!maxLength->value.IsUint64() || maxLength->value.GetUint64() == 0 ||
            maxLength->value.GetUint64() > UINT32_MAX)
            return refuse("JSON parse error.");
        mMaxChunk = static_cast<std::uint32_t>(maxLength->value.GetUint64());
        // Set along with the chunk size that configureFirstBurst announces, so that full chunks
        // need no announcement of their own in stream().
        mBurstSize = mMaxChunk;
    }

    const auto is240x = settings->FindMember("is_240x");
    if (is240x != settings->MemberEnd() && is240x->value.IsBool())
    {
        mIs240x = is240x->value.GetBool();
        // Only the 240x boot ROM speaks the 0x0D/0xAA autobaud; the 28x ROMs answer 'A' with 'A'.
        if (mIs240x)
        {
            mAutobaudTxCode = 0x0D;
            mAutobaudRxCode = 0xAA;
        }
    }

    const auto postBootstrap = settings->FindMember("post_bootstrap");
    if (postBootstrap != settings->MemberEnd() && postBootstrap->value.IsBool())
        mPostBootstrap = postBootstrap->value.GetBool();
    return true;
}

bool TiC2000SciLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    // With no image the stream is empty: a run still goes through its parameter steps, then
    // reports completion without sending a chunk.
    if (!image)
    {
        mBoot.clear();
        return true;
    }
    // The format is fixed here. Changing is_240x after this call alters the autobaud codes but not
    // the bytes already encoded.
    if (!mIs240x)
    {
        TiBootData::encodeForTransmission(*image, mBoot);
        return true;
    }
    image->printMap(std::cout);
    // std::hex sticks to the stream, so std::dec puts std::cout back to decimal for later output.
    std::cout << "Bottom address: 0x" << std::hex << image->getBottomAddress() << "\n"
              << "Top address: 0x" << image->getTopAddress() << std::dec << "\n";
    // Built in a local buffer, so a refused image leaves the previous mBoot as it was.
    std::vector<std::uint8_t> stream;
    if (!build240xStream(*image, stream))
        return refuse("Image too large for the 240x boot stream.");
    mBoot = std::move(stream);
    return true;
}

// The word count is top minus bottom: 0x100 and 0x104 give 4 words, hence 4 header bytes plus 8
// data bytes. A top at or below the bottom gives a count of 0 and the header alone.
bool TiC2000SciLoader::build240xStream(const ProgData& image, std::vector<std::uint8_t>& bytes)
{
    const std::uint64_t bottom = image.getBottomAddress();
    const std::uint64_t top = image.getTopAddress();
    const std::uint64_t words = top > bottom ? top - bottom : 0;
    // Checked before the buffer is allocated, so widely spread segments cannot demand a huge one.
    if (words > kMax240xWords)
        return false;
    // Units without data read as erased words.
    std::vector<std::uint32_t> values(static_cast<std::size_t>(words), 0xFFFF);
    // A unit size of 0 would keep the loop below from ending, as unit * 0 stays under the size of
    // any segment that has data.
    const auto lau = static_cast<std::size_t>(image.mLauInBytes > 0 ? image.mLauInBytes : 1);
    for (const auto& [start, data] : image.mSegments)
    {
        // Steps through addressable units, not bytes: 10 bytes with 2-byte units are 5 words.
        for (std::size_t unit = 0; unit * lau < data.size(); ++unit)
            values[start - bottom + unit] = image.getVal(static_cast<unsigned int>(start + unit)) & 0xFFFF;
    }
    bytes.clear();
    bytes.reserve(4 + values.size() * 2);
    appendWord(bytes, static_cast<std::uint32_t>(bottom));
    appendWord(bytes, static_cast<std::uint32_t>(words));
    for (const std::uint32_t value : values)
        appendWord(bytes, value);
    return true;
}

void TiC2000SciLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback),
             [this]
             {
                 report(mPostBootstrap ? LoaderEvent::makeNoEvent()
                                       : LoaderEvent::makeInfo("*** Please reset MCU into SCI Bootmode. ****\n"));
                 configureFirstBurst();
             });
}

void TiC2000SciLoader::sendBurstSize(std::uint32_t size, std::function<void()> next)
{
    sendParameter((boost::format(R"({"param":"receive_burst_size", "value":%1%})") % size).str(), std::move(next),
                  {"Unable to configure receive burst size."});
}

void TiC2000SciLoader::configureFirstBurst()
{
    sendBurstSize(mMaxChunk,
                  [this]
                  {
                      // This path also skips setBaudRate, so neither the baudrate parameter nor
                      // the connection-established event goes out in this mode.
                      if (mPostBootstrap)
                          return stream(0);
                      setAutobaud();
                  });
}

void TiC2000SciLoader::setAutobaud()
{
    // The two codes are held as int so that they are formatted as numbers: 0x41 becomes 65, where
    // a character type would print the letter A and break the JSON.
    sendParameter(
        (boost::format(
             R"({"param":"auto_baud", "value":{"timeout_ms":%1%, "spacing_ms":%2%, "tx_code":%3%, "rx_code":%4%}})") %
         mAutobaudTimeoutMs % mAutobaudSpacingMs % mAutobaudTxCode % mAutobaudRxCode)
            .str(),
        [this] { setBaudRate(); }, {"Unable to configure autobaud."});
}

void TiC2000SciLoader::setBaudRate()
{
    // The reply to this parameter is taken as the outcome of the autobaud exchange: success
    // reports the connection, failure is worded as a failed autobaud.
    sendParameter((boost::format(R"({"param":"baudrate", "value":%1%})") % mBaudRate).str(),
                  [this]
                  {
                      report(LoaderEvent::makeConnectionEstablished());
                      stream(0);
                  },
                  {"Connect with autobaud failed.", true});
}

// Sends the chunk at offset, or completes the run when nothing is left. With 1100 bytes and the
// default limit of 512, two full chunks go out; at offset 1024 only 76 bytes remain, so a burst
// size of 76 is announced before they are sent.
void TiC2000SciLoader::stream(std::size_t offset)
{
    mProgress = fraction(offset, mBoot.size());
    if (offset >= mBoot.size())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        finish(Completed, LoaderEvent::makeApplicationLaunched());
        return;
    }
    const std::size_t length = std::min<std::size_t>(mBoot.size() - offset, mMaxChunk);
    if (length != mBurstSize)
    {
        // Stored before the request, because the callback re-enters stream() with the same offset
        // and must then find the lengths equal; otherwise it would announce the size again and
        // again.
        mBurstSize = static_cast<std::uint32_t>(length);
        sendBurstSize(mBurstSize, [this, offset] { stream(offset); });
        return;
    }
    const auto begin = mBoot.begin() + static_cast<std::ptrdiff_t>(offset);
    // The echo of the chunk is its reply; the budget covers the put and the echo together.
    exchange(NetDataUnit::getSharedInstance(
                 NetDataUnit::Request, std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(length)),
                 kStreamAddress, kSourceAddress),
             {kEchoBudgetMs, 1, {"Transmit failed.", true, "Transmit failed.", true}, {}},
             [this, offset, length](const Unit& echo) { echoArrived(echo, offset, length); });
}

void TiC2000SciLoader::echoArrived(const boost::shared_ptr<NetDataUnit>& unit, std::size_t offset, std::size_t length)
{
    // Any other length fails, longer as well as shorter. This also keeps the comparison below from
    // reading past the end of mBoot.
    if (unit->mData.size() != length)
        return fail("Echo too short.");
    if (!std::equal(unit->mData.begin(), unit->mData.end(), mBoot.begin() + static_cast<std::ptrdiff_t>(offset)))
        return fail("Echo error.");
    // The position reported is the byte offset within the stream, header included, not a device
    // address.
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(offset), length));
    stream(offset + length);
}
