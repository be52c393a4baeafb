/*
 * Programs flash through a serial boot loader that takes one-byte commands with arguments and
 * reports a status on request. setProgData merges the image's segments into runs and cuts these
 * into blocks; it consults the chip's flash pages, so the chip has to be set before the image. A
 * run goes through autobaud, baud rate and ping, then sendBlock walks mBlocks by index, opening
 * each run with a download command and sending its data piece by piece. Each of those commands has
 * its status checked before the next one goes out. The run command comes last.
 */
#include "loaders/loader/ti_stellaris_uart_loader/TiStellarisUartLoader.h"

#include "image/JsonParse.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <sstream>

namespace
{

constexpr unsigned char kCommandAddress = 2;
constexpr int kBlockSize = 200;
constexpr unsigned kBaudRate = 115200;
constexpr unsigned kAutobaudSpacingMs = 100;
constexpr unsigned kAutobaudTimeoutMs = 5000;
// Shared by a command, its status query and the wait for the status, as requestWithStatusCheck
// counts it from before the first send.
constexpr auto kStatusBudget = std::chrono::milliseconds(500);

constexpr unsigned char kPing = 0x20;
constexpr unsigned char kDownload = 0x21;
constexpr unsigned char kRun = 0x22;
constexpr unsigned char kGetStatus = 0x23;
constexpr unsigned char kSendData = 0x24;
constexpr unsigned char kStatusSuccess = 0x40;
// The flash page of the Stellaris parts, for addresses the chip definition names no sector for.
constexpr std::uint32_t kDefaultPageBytes = 1024;

// Most significant byte first: 0x00002000 becomes 00 00 20 00.
void appendBigEndian(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

} // namespace

TiStellarisUartLoader::TiStellarisUartLoader() : BootRomLoader("TiStellarisUartLoader", "", RunOptions()) {}

bool TiStellarisUartLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "runmode")
        return refuse("Operation no supported.");
    if (name == "chip")
    {
        // Only its flash pages are used; a chip text that is no chip definition leaves the 1 KiB pages.
        mChip.set("", value);
        return true;
    }
    if (name != "settings")
        return true;
    rapidjson::Document document;
    if (!parseJson(document, value) || !document.IsObject())
        return refuse("JSON parse error.");
    // "loadbaud" is checked, not applied: the line rate is fixed.
    const auto loadBaud = document.FindMember("loadbaud");
    if (loadBaud != document.MemberEnd() && loadBaud->value.IsArray())
    {
        for (const auto& element : loadBaud->value.GetArray())
        {
            std::uint32_t ignored = 0;
            if (!jsonInteger32(element, ignored))
                return refuse("JSON parse error.");
        }
    }
    return true;
}

bool TiStellarisUartLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    // Cleared first, so that neither a null image nor a new one leaves blocks of the old image
    // behind.
    mBlocks.clear();
    if (!image)
        return true;
    mRunAddress = image->mStartAddress;
    // At least 1, because the sizes below are divided by it.
    const auto lau = static_cast<std::uint64_t>(image->mLauInBytes > 0 ? image->mLauInBytes : 1);

    // The boot loader erases the flash pages a download announces and advances the address with each
    // send-data packet. A run is therefore announced once, and data after it in the same page joins it: a
    // download of its own would erase the run before it.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> runs;
    // Relies on ascending addresses: a segment that starts below the end of the current run does
    // not join it but opens a run of its own.
    for (const auto& [address, bytes] : image->mSegments)
    {
        // An empty segment would otherwise pad the run up to its address, or open a run without
        // data.
        if (bytes.empty())
            continue;
        if (!runs.empty())
        {
            auto& [runStart, runBytes] = runs.back();
            // One past the last unit of the run, counted in addressable units, hence runEnd - 1 in
            // the page test. With 1-byte units and 1024-byte pages, 0x100 bytes at 0x1000 end at
            // 0x1100: a segment at 0x1180 is in the same page, 4, and joins, while one at 0x1400
            // is in page 5 and gets its own run.
            const std::uint64_t runEnd = runStart + runBytes.size() / lau;
            // A page wider than any flash would only come from a broken chip definition: its gap is not filled.
            const bool joins = address == runEnd ||
                               (address > runEnd && (address - runEnd) * lau <= ProgData::kMaxFilledBlockBytes &&
                                sharePage(static_cast<std::uint32_t>(runEnd - 1), address));
            if (joins)
            {
                // Fills the gap up to the new segment with 0xFF, the value of erased flash. For
                // the segment at 0x1180 above, the run grows from 0x100 to 0x180 bytes before the
                // data is added.
                runBytes.resize(static_cast<std::size_t>((address - runStart) * lau), 0xFF);
                runBytes.insert(runBytes.end(), bytes.begin(), bytes.end());
                continue;
            }
        }
        runs.emplace_back(address, bytes);
    }

    for (const auto& [runStart, runBytes] : runs)
    {
        // A run of 450 bytes becomes blocks of 200, 200 and 50 bytes; only the first opens the
        // run, and it carries the full length of 450.
        for (std::size_t offset = 0; offset < runBytes.size(); offset += kBlockSize)
        {
            Block block;
            // The offset is in bytes and the address in units: with 2-byte units, offset 200 is
            // 100 addresses on. This address serves the progress reports; the download command
            // uses runAddress.
            block.address = static_cast<std::uint32_t>(runStart + offset / lau);
            const auto from = runBytes.begin() + static_cast<std::ptrdiff_t>(offset);
            block.bytes.assign(from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(kBlockSize, runBytes.size() - offset)));
            block.opensRun = offset == 0;
            if (block.opensRun)
            {
                block.runAddress = runStart;
                block.runLength = static_cast<std::uint32_t>(runBytes.size());
            }
            mBlocks.push_back(std::move(block));
        }
    }
    return true;
}

// Tells whether two addresses fall into the same flash page. If the chip definition names a sector
// for either one, the two sector masks must match, so a named and an unnamed address never share a
// page. If it names none, 1024-byte pages decide: 0x3FF and 0x400 are in pages 0 and 1.
bool TiStellarisUartLoader::sharePage(std::uint32_t last, std::uint32_t next) const
{
    SectorMask lastSector;
    SectorMask nextSector;
    const std::uint32_t unitBytes = mChip.getLauInBytes();
    mChip.updateFlashSectorMask(last, unitBytes, lastSector);
    mChip.updateFlashSectorMask(next, unitBytes, nextSector);
    const auto inAnySector = [](const SectorMask& mask)
    {
        return std::any_of(mask.begin(), mask.end(),
                           [](const auto& bank) { return std::find(bank.begin(), bank.end(), true) != bank.end(); });
    };
    if (inAnySector(lastSector) || inAnySector(nextSector))
        return lastSector == nextSector;
    return last / kDefaultPageBytes == next / kDefaultPageBytes;
}

void TiStellarisUartLoader::setAdapter(std::unique_ptr<NetAdapter>& adapter)
{
    LoaderFrame::setAdapter(adapter);
    // Installed after the base call, since it needs the adapter in place. mLogHandler is looked up
    // for each line, so a handler set later still receives the adapter's output.
    if (mNetAdapter)
        mNetAdapter->setLogHandler(
            [this](std::string line)
            {
                if (mLogHandler)
                    mLogHandler(std::move(line));
            },
            0, 0);
}

void TiStellarisUartLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback),
             [this]
             {
                 report(LoaderEvent::makeInfo("*** Please reset MCU into Stellaris Bootmode. ****\n"));
                 setAutobaud();
             });
}

void TiStellarisUartLoader::setAutobaud()
{
    sendParameter((boost::format(R"({"param":"auto_baud", "value":{"timeout_ms":%1%, "spacing_ms":%2%}})") %
                   kAutobaudTimeoutMs % kAutobaudSpacingMs)
                      .str(),
                  [this] { setBaudRate(); }, {"Unable to configure autobaud."});
}

void TiStellarisUartLoader::setBaudRate()
{
    sendParameter((boost::format(R"({"param":"baudrate", "value":%1%})") % kBaudRate).str(), [this] { ping(); },
                  {"Unable to set baudrate."});
}

void TiStellarisUartLoader::ping()
{
    log(1, "Sending ping.");
    // Checked before sending, so that a cancelled run ends as cancelled and not as a missing
    // response.
    if (mNetAdapter->isCanceled())
        return canceled();
    const auto unit = commandUnit({kPing});
    logUnit(unit);
    send(unit,
         [this](const boost::system::error_code& code, const Unit&)
         {
             log(1, "Ping end.");
             if (isAborted(code))
                 return canceled();
             // Adds a log line only; a timeout is an error code too and ends the run in the next
             // test.
             if (code == boost::asio::error::timed_out)
                 log(1, "Ping response timeout.");
             if (code)
                 return fail("No response.", true);
             log(1, "Valid ping response. Connection established.");
             report(LoaderEvent::makeConnectionEstablished());
             sendBlock(0);
         });
}

// Handles one block and is called again with index + 1 once its data is accepted. The run of 450
// bytes takes one download command and three data commands, and sendBlock(3) then finds no block
// and completes the download.
void TiStellarisUartLoader::sendBlock(std::size_t index)
{
    if (index >= mBlocks.size())
        return downloadComplete();
    mBlockIndex = index;
    mProgress = fraction(index, mBlocks.size());
    const Block& block = mBlocks[index];
    // Later blocks of a run carry on where the previous data ended, so they need no download
    // command.
    if (!block.opensRun)
        return sendData(index);

    // The two numbers in this log line are the address and length of the run, in decimal.
    log(1, (boost::format("Issuing set address and length for download command. Status error: %1%/%2%.") %
            block.runAddress % block.runLength)
               .str());
    // Nine bytes in all: a run at 0x2000 of 450 bytes gives 21 00 00 20 00 00 00 01 C2.
    std::vector<unsigned char> command{kDownload};
    appendBigEndian(command, block.runAddress);
    appendBigEndian(command, block.runLength);
    requestWithStatusCheck(std::move(command),
                           [this, index](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
                           {
                               // On a bad status statusAccepted has already ended the run, so
                               // there is nothing left to do here.
                               if (statusAccepted(code, unit))
                                   sendData(index);
                           });
}

void TiStellarisUartLoader::sendData(std::size_t index)
{
    const Block& block = mBlocks[index];
    // The command byte is followed by the data alone, 201 bytes at most; no address goes with it.
    std::vector<unsigned char> command{kSendData};
    command.insert(command.end(), block.bytes.begin(), block.bytes.end());
    requestWithStatusCheck(
        std::move(command),
        [this, index](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
        {
            if (!statusAccepted(code, unit))
                return;
            // Looked up again by index, because the reply comes after sendData has returned.
            // mBlocks must therefore stay unchanged while a run is in progress.
            const Block& sent = mBlocks[index];
            report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(sent.address), sent.bytes.size()));
            sendBlock(index + 1);
        });
}

// Returns true only for a success status. Otherwise it has already ended the run, as cancelled or
// failed, and the caller must just return without starting another step.
bool TiStellarisUartLoader::statusAccepted(const boost::system::error_code& code,
                                           const boost::shared_ptr<NetDataUnit>& unit)
{
    if (isAborted(code))
    {
        canceled();
        return false;
    }
    // A status packet without its status byte is as good as none.
    if (code || !unit || unit->mData.empty())
    {
        fail("No response.", true);
        return false;
    }
    // Widened from a byte so that the message below shows a number: 0x44 gives "Status error:
    // 0x44." and not a letter.
    const unsigned status = unit->mData.front();
    if (status != kStatusSuccess)
    {
        fail((boost::format("Status error: 0x%X.") % status).str());
        return false;
    }
    return true;
}

// Sends the run command and takes its confirmation as the launch. No status is asked for, since
// the started program has replaced the boot loader that would answer.
void TiStellarisUartLoader::downloadComplete()
{
    log(1, "Download complete.");
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    std::vector<unsigned char> command{kRun};
    appendBigEndian(command, mRunAddress);
    send(commandUnit(std::move(command)),
         [this](const boost::system::error_code& code, const Unit&)
         {
             if (isAborted(code))
                 return canceled();
             if (code)
                 return fail("No response.", true);
             finish(Completed, LoaderEvent::makeApplicationLaunched());
         });
}

// Sends a command, then a status query, then waits for the unit that holds the status, and passes
// that unit to the handler. An error at any of these stages goes to the same handler, so callers
// sort out aborts and failures in one place. If the adapter is already cancelled, the run ends
// here and the handler is not called.
void TiStellarisUartLoader::requestWithStatusCheck(std::vector<unsigned char> command, StatusHandler handler)
{
    log(1, "Sending request with status check.");
    if (mNetAdapter->isCanceled())
        return canceled();
    const auto unit = commandUnit(std::move(command));
    logUnit(unit);
    // Taken before the first send, so time spent on the two confirmations shortens the final wait:
    // after 120 ms, 380 of the 500 remain.
    const Clock::time_point deadline = Clock::now() + kStatusBudget;
    send(unit,
         [this, deadline, handler](const boost::system::error_code& code, const Unit& confirmation)
         {
             if (code)
             {
                 log(1, "confirmationHandlerBeforeStatusCheck called with error.");
                 return handler(code, confirmation);
             }
             log(1, "confirmationHandlerBeforeStatusCheck - send request status command.");
             // The confirmation of this query is not the status itself, which comes as a separate
             // unit; hence the waitForUnit below.
             send(commandUnit({kGetStatus}),
                  [this, deadline, handler](const boost::system::error_code& statusCode, const Unit& statusConfirmation)
                  {
                      if (statusCode)
                      {
                          log(1, "confirmationHandler called with error.");
                          return handler(statusCode, statusConfirmation);
                      }
                      log(1, "confirmationHandler.");
                      const unsigned int timeoutMs = loader::millisecondsLeft(Clock::now(), deadline);
                      log(1,
                          (boost::format("confirmationHandler - waiting for response with %1% ms timeout.") % timeoutMs)
                              .str());
                      waitForUnit(timeoutMs, handler);
                  });
         });
}

boost::shared_ptr<NetDataUnit> TiStellarisUartLoader::commandUnit(std::vector<unsigned char> command) const
{
    return NetDataUnit::getSharedInstance(NetDataUnit::Request, std::move(command), kCommandAddress, kSourceAddress);
}

void TiStellarisUartLoader::logUnit(const boost::shared_ptr<NetDataUnit>& unit) const
{
    // Tested before formatting, so no text is built for a packet whose line log() would drop at
    // level 2.
    if (mLogLevel <= 1 || !mLogHandler)
        return;
    std::ostringstream text;
    text << unit;
    log(2, text.str());
}

void TiStellarisUartLoader::log(int level, const std::string& text) const
{
    // This loader's lines carry no tag: the handler gets the bare text.
    if (mLogHandler && level <= mLogLevel)
        mLogHandler(text);
}
