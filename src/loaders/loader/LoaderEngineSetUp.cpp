/*
 * Builds the loaders of a job and connects them to its port. The parsed configuration decides
 * between the serial, CAN and JTAG paths, and each of these opens one adapter and gives each
 * loader a bridge and protocol stack of its own on top of it. The loaders are created and
 * configured before the port is touched, so a bad job fails without opening anything. Steps report
 * failure through fail, whose class tells the kind: 3 for port or option trouble, 1 for a
 * connection that does not open, 2 for a refusal in the target script, 0 for the rest.
 */
#include "comm/adapters/CanAdapterFactory.h"
#include "comm/adapters/SerialAdapterFactory.h"
#include "emu/EmuAdapterFactory.h"
#include "emu/EmuAdapterHandle.h"
#include "emu/EmuAdapterWithScript.h"
#include "emu/EmuScript.h"
#include "kxcan/can/CanBitTiming.h"
#include "kxcan/can/CanMessage.h"
#include "loaders/loader/LoaderEngine.h"
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderPorts.h"
#include "loaders/loader/LoaderWiring.h"
#include "torvex/targets/ChipDef.h"
#include "utils/SharedProcessor.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>

namespace {

std::string serialErrorOf(SerialAdapter& adapter)
{
    std::string text;
    int extra = 0;
    adapter.getErrorDescription(adapter.getErrorCode(), text, &extra);
    return text;
}

// The debug password belongs to the target script alone: a script may echo it in its error texts.
std::string withoutSecret(std::string text, const std::string& secret)
{
    if (!secret.empty())
        boost::algorithm::replace_all(text, secret, "***");
    return text;
}

} // namespace

// Returns false so that a step can fail in one statement. A call without a class sets it to 0 and
// so overwrites an earlier one.
bool LoaderEngine::fail(std::string text, std::int32_t failureClass)
{
    errorText = std::move(text);
    errorClass = failureClass;
    return false;
}

bool LoaderEngine::setUpLoaders(const LoaderStageList& stages, const std::string& port, int runMode,
                                const std::string& document)
{
    LoaderEngineConfig config;
    if (!config.parse(stages, document))
        return fail(config.error, config.portOptionsAtFault ? 3 : 0);

    std::string optionError;
    // Comes after the parse because the check depends on the interface the job names.
    if (!checkPortOptions(document, config.comIf, optionError))
        return fail(optionError, 3);

    if (!createLoaders(config, stages, runMode))
        return false;

    if (config.comIf == "serial" || config.comIf == "can")
    {
        // The port's threads and the bridges' workers start here, the engine and loader threads in the run:
        // all of them on the processor this set-up runs on (the probe drivers of JTAG ports are left free).
        mLinkProcessor = currentProcessor();
        // The scope lasts until the return below has finished, so it covers the whole port set-up.
        const SharedProcessorScope shared(mLinkProcessor);
        return config.comIf == "serial" ? setUpSerialPort(config, port) : setUpCanPort(config, port);
    }
    if (config.comIf == "jtag")
        return setUpJtagPort(config, port);
    return fail("Unsupported communication interface: " + config.comIf + ".");
}

// Loader i gets the texts and the image of stage i, so the loader list has the same order as the
// stages. On failure the loaders made so far stay in the list; the next call clears them.
bool LoaderEngine::createLoaders(const LoaderEngineConfig& config, const LoaderStageList& stages, int runMode)
{
    loaders.clear();
    for (std::size_t i = 0; i < config.loaderNames.size(); ++i)
    {
        const auto& name = config.loaderNames[i];
        auto loader = createLoader(name);
        if (!loader)
            return fail("Unable to load '" + name + "'.");
        // The chain stops at the first refusal, so the message read below belongs to the step that
        // failed. A run mode of 0 or less is not passed on at all.
        const bool configured = loader->setParameter("chip", config.chip) &&
                                loader->setParameter("global", config.global) &&
                                loader->setParameter("settings", config.loaderTexts.at(i)) &&
                                loader->setProgData(i < stages.size() ? stages[i] : boost::shared_ptr<ProgData>()) &&
                                (runMode <= 0 || loader->setParameter("runmode", std::to_string(runMode)));
        if (!configured)
            return fail(loader->getMessage());
        loaders.push_back(std::move(loader));
    }
    return true;
}

// With publish, the adapter is visible in openingPort for as long as open() blocks, which lets
// another thread abort it. The lock is released before open(), since holding it would keep that
// other thread out until the open had ended.
bool LoaderEngine::openSerialPort(const boost::shared_ptr<SerialAdapter>& adapter, bool publish)
{
    if (publish)
    {
        std::lock_guard<std::mutex> lock(mutex);
        openingPort = adapter;
    }
    const bool opened = adapter->open();
    if (publish)
    {
        std::lock_guard<std::mutex> lock(mutex);
        openingPort.reset();
    }
    // The error text is read from the adapter only after a failed open.
    return opened ? true : fail(serialErrorOf(*adapter), 1);
}

bool LoaderEngine::setUpSerialPort(const LoaderEngineConfig& config, const std::string& port)
{
    const auto choice = serialPortOf(port);
    const auto adapter = SerialAdapterFactory::getInstance(choice.type, choice.channel);
    // The extra parameters apply to inter-process ports only and are set before the port opens.
    if (choice.ipc)
    {
        if (!adapter->setParameter("poll_period_ms", "1"))
            return fail("Unable to set 'poll_period_ms' parameter");
        if (choice.server && !adapter->setParameter("is_server", ""))
            return fail("Unable to set 'is_server' parameter");
    }
    if (!openSerialPort(adapter, true))
        return false;
    return wireSerialLoaders(config, adapter);
}

bool LoaderEngine::setUpCanPort(const LoaderEngineConfig& config, const std::string& port)
{
    const auto choice = canPortOf(port);
    if (!choice.known)
        return fail("CAN adapter not supported.", 3);
    const auto adapter = CanAdapterFactory::getInstance(choice.type, choice.channel);
    // An adapter with this name counts as a failed load, so the code goes by the name and not by a
    // null pointer.
    if (adapter->getName() == "NullCanAdapter")
        return fail("Unable to load selected CAN adapter.");
    if (choice.ipc)
    {
        if (!adapter->setParameter("poll_period_ms", "1"))
            return fail("Unable to set 'poll_period_ms' parameter");
        if (choice.server && !adapter->setParameter("is_server", ""))
            return fail("Unable to set 'is_server' parameter");
    }
    if (!config.can)
        return fail("Missing CAN configuration.");
    const auto& can = *config.can;
    // A bad rate is blamed on the port options only when it came from there; a rate from the job
    // itself gives class 0.
    const std::int32_t rateClass = can.bitrateFromPortOptions ? 3 : 0;
    if (!can.bitTiming.empty() && !adapter->setParameter("bit_timing", can.bitTiming))
    {
        const int code = adapter->getErrorCode();
        std::string text;
        int extra = 0;
        if (code != 0)
            adapter->getErrorDescription(code, text, &extra);
        // Error code 0 or an empty description would leave the owner without a reason, so a
        // general text takes its place.
        if (code == 0 || text.empty())
            text = "The selected CAN adapter does not support CAN FD or CAN timing options.";
        return fail(text, rateClass);
    }
    if (!adapter->setBaudRate(can.bitrate))
        return fail("Unable to configure CAN bitrate.", rateClass);
    // Only frames that carry exactly the host's receive identifier, in the frame format it is sent in, reach it.
    if (!adapter->setAcceptanceFilter(0, can.rxId, 0xFFFFFFFFu, CanMessage::isExtendedId(can.rxId, can.rxExtended)))
        return fail("Unable to configure CAN filtering.");
    // Timing, bitrate and filter are in place before the adapter opens, so no frame arrives under
    // other settings.
    if (!adapter->open())
    {
        std::string text;
        int extra = 0;
        adapter->getErrorDescription(adapter->getErrorCode(), text, &extra);
        return fail(text, 1);
    }

    // Eight bytes is the payload of a classical CAN frame. It stays in force when the job gives no
    // bit timing or the text does not parse; otherwise the timing text decides the length.
    std::size_t frameLength = 8;
    CanBitTiming timing;
    if (!can.bitTiming.empty() && timing.parse(can.bitTiming))
        frameLength = timing.getFrameLength();

    for (std::size_t i = 0; i < loaders.size(); ++i)
    {
        // All bridges share the one open adapter, but each loader has its own bridge and stack.
        // They work on the loader loop, which starts turning with the run.
        auto io = boost::make_shared<CanBridge>(loaderIo());
        io->setAdapter(adapter);
        std::string error;
        auto stack = makeCanStack(io, frameLength, config.packetProtocols.at(i), config.netLayers.at(i), error);
        if (!stack)
            return fail(error);
        wireLoader(i, std::move(stack));
    }
    return true;
}

// Goes from chip definition to script, emulator connection and finally a serial adapter on top of
// the emulator, after which the loaders are wired as on a serial port. The script must be loaded
// and given its parameters before the connection is made, because the emulator adapter receives it
// on creation.
bool LoaderEngine::setUpJtagPort(const LoaderEngineConfig& config, const std::string& port)
{
    ChipDef chip;
    if (!chip.set("dummmy", config.chip))
        return fail("Unable to decode chip definition. " + chip.getLastError());
    const std::string channel = emuChannelOf(port, chip);

    const std::string source = chip.getScript();
    const std::string password = debugPasswordOf(config.global);
    boost::shared_ptr<EmuScript> script;
    // Without a script nothing could present a password, so a configured one is an error here and
    // not silently ignored. With neither, the script pointer stays null and the emulator works
    // without one.
    if (source.empty())
    {
        if (!password.empty())
            return fail("The target configuration names a C29 debug password, but its chip definition carries no "
                        "target script to present it.");
    }
    else
    {
        script = EmuScript::instance();
        if (!script->load(source))
            return fail("Unable to load emu scrip. " + script->getLastError());
        const std::string cores = debugCoresOf(chip);
        if (!cores.empty() && !script->setParameter("debug-cores", cores))
            return fail("Unable to set emu script parameter. " + script->getLastError());
        if (!password.empty() && !script->setParameter("debug-password", password))
            return fail("Unable to set the C29 debug password. " + withoutSecret(script->getLastError(), password));
    }

    // Receivers copy the handle during the set-up; the holder lives until it returns.
    const EmuAdapterHandle emu = EmuAdapterFactory::getInstance(EmuAdapterFactory::TiEmu, channel, script);
    if (!emu->connect(false))
    {
        std::string text;
        int detail = 0;
        emu->getErrorDescription(emu->getErrorCode(), text, &detail);
        const auto* scripted = dynamic_cast<EmuAdapterWithScript*>(emu.get());
        // Class 2 needs both a script and an adapter that reports the failure as having happened
        // inside it. Any other connection failure, such as one without a script, is class 1.
        const bool refused = script && scripted && scripted->failedInScript();
        return fail(withoutSecret(text, password), refused ? 2 : 1);
    }

    // One handle text serves the serial adapter below and each loader. It is put into the JSON
    // unescaped, so it must contain no quote or backslash.
    const std::string handle = formatEmuAdapterHandle(&emu);
    const auto serial =
        SerialAdapterFactory::getInstance(SerialAdapter::EmuSerial, R"({"adapter":")" + handle + R"("})");
    // Not published in openingPort, so this open can't be aborted through it.
    if (!openSerialPort(serial, false))
        return false;
    return wireSerialLoaders(config, serial, &handle);
}

bool LoaderEngine::wireSerialLoaders(const LoaderEngineConfig& config, const boost::shared_ptr<SerialAdapter>& adapter,
                                     const std::string* emuHandle)
{
    for (std::size_t i = 0; i < loaders.size(); ++i)
    {
        if (emuHandle && !loaders[i]->setParameter("emu_adapter_ptr", *emuHandle))
            return fail("Unable to pass emulator pointer to loader.");
        auto io = boost::make_shared<SerialBridge>(loaderIo());
        io->setAdapter(adapter);
        std::string error;
        // The protocol lists are indexed like the loaders, because both were built from the same
        // stages; at() would throw if they ever differed in length.
        auto stack = makeSerialStack(io, config.packetProtocols.at(i), config.netLayers.at(i), error);
        if (!stack)
            return fail(error);
        wireLoader(i, std::move(stack));
    }
    return true;
}

void LoaderEngine::wireLoader(std::size_t index, std::unique_ptr<NetAdapter> stack)
{
    const auto& loader = loaders[index];
    loader->setAdapter(stack);
    // Loaders beyond the configured entries get zero levels: with two entries and three loaders,
    // loader 2 receives 0, 0, 0.
    const std::array<int, 3> levels = index < logLevels.size() ? logLevels[index] : std::array<int, 3>{0, 0, 0};
    // The handler captures the engine itself, so a loader must not log after the engine is gone.
    loader->setLogHandler([this](std::string text) { log(text); }, levels[0], levels[1], levels[2]);
}
