// tvx-gdb load: an image file programmed through a GDB server (memory, or flash where the server's memory
// map says so), then the target started.
#include "tvx-gdb/program/TvxGdbCommands.h"
#include "tvx-gdb/program/TvxGdbRun.h"

#include "image/ElfData.h"
#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"
#include "tvx-gdb/GdbChipDefReader.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/launcher/UnsignedText.h"
#include "utils/PluginLibrary.h"

#include <boost/format.hpp>

#include <chrono>
#include <iostream>
#include <limits>
#include <thread>

namespace po = boost::program_options;

namespace tvxgdb
{

namespace
{

constexpr auto kRunPause = std::chrono::milliseconds(1000);
constexpr unsigned int kStackPointerRegister = 13;
constexpr unsigned int kProgramCounterRegister = 15;

// The flag is kept apart from the address because 0 is a valid base.
struct Nvic
{
    bool given = false;
    std::uint32_t base = 0;
};

bool parseNvic(const po::variables_map& options, Nvic& nvic, std::string& error)
{
    // A missing option is no error; `given` then stays false.
    if (!options.count("nvic"))
        return true;
    const std::string text = options["nvic"].as<std::string>();
    unsigned long long value = 0;
    if (!parseUnsignedText(text, std::numeric_limits<std::uint32_t>::max(), value))
    {
        error = (boost::format("Invalid value '%1%' for --nvic; expecting an address.") % text).str();
        return false;
    }
    nvic.given = true;
    // Loses nothing, since the parse refused values above 32 bits: 0x100000000 fails there.
    nvic.base = static_cast<std::uint32_t>(value);
    return true;
}

// Words for the mismatch message; program() compares the numbers themselves.
const char* familyOf(std::uint16_t machine)
{
    if (machine == 141)
        return "C28x";
    if (machine == 146)
        return "C29";
    return "another architecture";
}

void warn(const std::string& line)
{
    std::cerr << line << std::endl;
}

// Restarts the target, loads the image, points a Cortex-M core at its vector table when asked, and starts it.
Outcome program(GdbClient& client, const std::string& image, const Nvic& nvic)
{
    // Asked before the target is touched, so that a cancelled run leaves it as it was.
    if (GdbClient::isInterruptRequested())
        return Outcome{kInterrupted, "client", "Cancelled by user."};
    const std::uint16_t machine = client.getTargetElfMachine();
    // Compared before the restart, so that an image for another machine changes nothing on the
    // target. The check needs a machine number from the target and a file that loads as ELF; other
    // images go on to the loading unchecked.
    if (!nvic.given && machine != 0)
    {
        ElfData elf;
        if (elf.load(boost::filesystem::path(image)) && elf.getMachine() != machine)
            return Outcome{kUsage, "client",
                           (boost::format("The binary '%1%' is built for %2%, and the target is a %3%.") % image %
                            familyOf(elf.getMachine()) % familyOf(machine))
                               .str()};
    }
    // The check above is skipped when --nvic is given, so a target with a machine number ends here
    // with the message about the option.
    if (nvic.given && machine != 0)
        return Outcome{kUsage, "client", "The --nvic option applies to Cortex-M targets only."};
    if (!client.restart())
        return Outcome{kTargetError, "client", "Unable to restart the target."};

    std::string description;
    // The description serves just the chip reader below, so failing to get it is a warning; the
    // reader is then given an empty text.
    if (!client.readObject("features", "target.xml", description))
    {
        warn("Unable to obtain target.xml.");
        description.clear();
    }
    unsigned int entry = 0;
    std::string memoryMap;
    bool loaded = false;
    // With a memory map the loader is told the chip and its flash blocks. Without one it gets the
    // image alone, and everything is written as RAM.
    if (client.readObject("memory-map", "", memoryMap))
    {
        ChipDef chip;
        GdbChipDefReader reader;
        // A map that arrived but cannot be used ends the run; it does not fall back to the RAM
        // case.
        if (!reader.load(description, memoryMap) || !reader.getChipDef(chip, PluginLibrary::ownBinaryDirectory()))
            return Outcome{kFailure, "client", reader.errorString};
        loaded = client.loadBinary(image, chip, reader.flashBlocks(), entry);
    }
    else
    {
        warn("Unable to obtain a memory map - assuming all RAM.");
        loaded = client.loadBinary(image, entry);
    }
    if (!loaded)
        return Outcome{kTargetError, "client",
                       (boost::format("Unable to load binary %1%. %2%") % image % client.lastError).str()};
    warn((boost::format("Entry address: 0x%1$x") % entry).str());

    if (nvic.given)
    {
        warn((boost::format("NVIC configured to 0x%1$x") % nvic.base).str());
        std::vector<std::uint32_t> vectors;
        // Read after the loading, because the table may be part of the image. A Cortex-M vector
        // table begins with the initial stack pointer, followed by the address of the reset
        // handler. The size is checked too, as both entries are used below.
        if (!client.readMemory(nvic.base, 2, vectors) || vectors.size() < 2)
            return Outcome{kTargetError, "client", "Unable to read NVIC data."};
        if (!client.writeRegister(kStackPointerRegister, vectors[0]))
            return Outcome{kTargetError, "client", "Unable to write SP."};
        if (!client.writeRegister(kProgramCounterRegister, vectors[1]))
            return Outcome{kTargetError, "client", "Unable to write PC."};
    }
    if (!client.asyncCont())
        return Outcome{kTargetError, "client", "Unable to issue the continue command."};
    // The target runs for a second before connectAndProgram goes on to the steps that end the
    // session.
    std::this_thread::sleep_for(kRunPause);
    warn("Programming done.");
    return Outcome{};
}

// Connects, settles the unit size, programs, and reads a server that stopped answering.
Outcome connectAndProgram(const Connection& connection, int reportedLau, const std::string& image, const Nvic& nvic)
{
    const std::string channel = channelText(connection);
    GdbClient client(channel, connection.littleEndian, connection.lauOption);
    if (!client.open())
        return Outcome{kConnection, "client", (boost::format("Unable to reach the GDB server at %1%.") % channel).str()};
    // Made only after a successful open and declared after the client, so it is destroyed first,
    // on every way out.
    const ClientClose closer(client);
    // Comes before program(), whose loading and memory reads go through this client.
    settleLauSize(client, connection.lauOption, reportedLau);
    Outcome outcome;
    // An exception becomes an outcome here, so that statusAfterRun still runs and runLoad gets to
    // stop the server.
    try
    {
        outcome = program(client, image, nvic);
    }
    catch (const std::exception& exception)
    {
        outcome = Outcome{kFailure, "client", (boost::format("Exception: %1%") % exception.what()).str()};
    }
    catch (...)
    {
        outcome = Outcome{kFailure, "client", "Exception of unknown type."};
    }
    statusAfterRun(client, channel, outcome);
    return outcome;
}

} // namespace

// Checks the options and the image file completely before a server is started, so that a usage
// error or an unreadable file has no effect on the target. After that the server is started, the
// image programmed and the server stopped, whatever the programming gave.
int runLoad(const po::variables_map& options)
{
    Connection connection;
    std::string error;
    if (!readConnection(options, connection, error))
        return failWith(Outcome{kUsage, "client", error});
    if (!options.count("bin"))
        return failWith(Outcome{kUsage, "client", "No binary given."});
    Nvic nvic;
    if (!parseNvic(options, nvic, error))
        return failWith(Outcome{kUsage, "client", error});
    const std::string image = options["bin"].as<std::string>();
    if (!checkSymbolFile(image, error))
        return failWith(Outcome{kUsage, "client", error});
    // Read here only to refuse what cannot be programmed before a server is started; the loading reads
    // the file again.
    {
        auto data = GdbClient::readImageFile(image, connection.littleEndian, connection.lauOption, error);
        // Without --lausize the unit is the server's, known once connected: Intel hex of 16-bit units, whose
        // records overlap when read as bytes, is readable all the same.
        if (!data && connection.lauOption == 0)
        {
            std::string wordError;
            // The second attempt has its own error text, so that when both fail the message gives
            // the reason of the first.
            data = GdbClient::readImageFile(image, connection.littleEndian, 2, wordError);
        }
        if (!data)
            return failWith(Outcome{kFailure, "client",
                                    (boost::format("Unable to read the binary '%1%'. %2%") % image % error).str()});
        // A file can be readable and still hold no segment; it is refused here, before the target
        // would be restarted for nothing.
        if (data->mSegments.empty())
            return failWith(Outcome{kFailure, "client",
                                    (boost::format("Unable to read the binary '%1%'. It holds no data to program.") %
                                     image)
                                        .str()});
    }

    ServerStart server;
    Outcome outcome;
    if (!server.start(connection, 0, outcome))
        return failWith(outcome);
    outcome = connectAndProgram(connection, server.reportedLau(), image, nvic);
    // The client lived inside connectAndProgram and is gone by now, so the server is stopped after
    // its client and not under it.
    server.stop();
    return finishRun(outcome, nullptr, true, 0);
}

} // namespace tvxgdb
