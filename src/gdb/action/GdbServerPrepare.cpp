// Preparing the debug target: the options document and the probe text, the chip and its target script,
// the target description, the adapter and the started server.
#include "gdb/action/GdbProbeText.h"
#include "gdb/action/GdbServerAction.h"
#include "gdb/action/GdbServerImpl.h"

#include "emu/EmuAdapterFactory.h"
#include "emu/EmuScript.h"
#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace
{

// Selects in two steps: the index is set as a parameter, then the script is asked for information
// on the same kind. An accepted parameter alone does not prove that the target has such a choice,
// so a failed call or an empty answer counts as a refusal. `script` must not be null; `error` is
// written when the result is false.
bool selectDebugTarget(const boost::shared_ptr<EmuScript>& script, const std::string& kind, int index,
                       std::string& error)
{
    if (!script->setParameter(kind, std::to_string(index)))
    {
        error = (boost::format("Unable to select %1% %2%. %3%") % kind % index % script->getLastError()).str();
        return false;
    }
    std::string answer;
    if (!script->attemptCallForString("getInfo", kind, answer) || answer.empty())
    {
        error = (boost::format("This target has no selectable '%1%'; its target script reports none. The option "
                               "applies to devices that expose several debug targets, such as the F29x parts.") %
                 kind)
                    .str();
        return false;
    }
    return true;
}

// A missing description does not stop the start: the result is then empty, the server gets no
// description text, and a simulator channel is composed without its PC register.
std::string readGdbTargetDescription(const ChipDef& chip, const fs::path& dataDir)
{
    const std::string file = gdbDescriptionFileName(chip);
    if (file.empty() || dataDir.empty())
        return "";
    const fs::path path = dataDir / "gdb" / file;
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
    {
        std::cerr << "No GDB target description at " << path.string() << "." << std::endl;
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The string members the action reads; absent ones are empty, other types are refused (throws).
std::string stringMember(const rapidjson::Value& document, const char* name)
{
    // FindMember requires an object, which prepareToRun ensures by parsing with parseJsonObject or
    // calling SetObject.
    const auto member = document.FindMember(name);
    if (member == document.MemberEnd())
        return "";
    if (!member->value.IsString())
        throw std::runtime_error(name);
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// The two selections are optional so that "not given" stays distinct from 0: {"core":0} is a real
// request.
struct ServerSettings
{
    std::string ccsBaseDir;
    std::string emuConfigDir;
    std::string configurationName;
    std::string targetDataDir;
    std::optional<int> core;
    std::optional<int> accessPort;
};

// Cores 1 and 3 become "1,3"; no cores give an empty text, which the caller takes as nothing to
// set.
std::string joinedCores(const std::vector<int32_t>& cores)
{
    std::string text;
    for (const int core : cores)
        text += (text.empty() ? "" : ",") + std::to_string(core);
    return text;
}

} // namespace

// Works from text to hardware: options and probe text are merged and checked first, then come the
// chip and its script, then the adapter, and the server last. Bad input is thus refused before any
// connection is made, and the failures after the connection undo what was opened.
bool GdbServerAction::prepareToRun(std::string emuPort, unsigned int port, bool nonIntrusive, std::string options)
{
    // Set at the start so that leaving by an exception, for instance from the filesystem calls
    // below, also leaves a failure class behind; NoError is stored just before the successful
    // return.
    errorKind = General;
    rapidjson::Document document;
    if (options.empty())
        document.SetObject();
    else if (!parseJsonObject(document, options))
        return fail(General, "Server options parse error.");

    ProbeText probeText;
    if (!ProbeText::split(emuPort, probeText))
        return fail(PortOptions, "Port options must be one JSON object at the end of the probe argument, such as "
                                 "xds110:{\"core\":3}.");
    if (probeText.hasPortOptions)
    {
        // Reduced to the bare name, because the later comparison with "sim" and the channel text
        // must not see the options.
        emuPort = probeText.probe;
        rapidjson::Document portOptions(&document.GetAllocator());
        if (!parseJsonObject(portOptions, probeText.portOptions))
            return fail(PortOptions, "Port options parse error.");
        // AddMember does not look for an existing name, and a lookup would find the older entry
        // first. Removing it lets the probe argument override port options from the options
        // document.
        document.RemoveMember("port_options");
        // Copied with the document's own allocator, so the member stays valid after portOptions
        // goes out of scope.
        document.AddMember("port_options", rapidjson::Value(portOptions, document.GetAllocator()),
                           document.GetAllocator());
    }
    // Written back to text because the chip definition is read from this string further down and
    // should see the merged port options.
    options = toCompactJson(document);

    // The directory of the running executable, later given to the script engine; read_symlink
    // throws when the link cannot be read.
    const fs::path programDir = fs::read_symlink("/proc/self/exe").parent_path();

    ServerSettings settings;
    try
    {
        settings.ccsBaseDir = stringMember(document, "ccs_base_dir");
        settings.emuConfigDir = stringMember(document, "emu_config_dir");
        settings.configurationName = stringMember(document, "configuration_name");
        settings.targetDataDir = stringMember(document, "target_data_dir");
        // Looked up in the merged document, so options from the probe argument and from the
        // options document pass the same checks.
        const auto portOptions = document.FindMember("port_options");
        if (portOptions != document.MemberEnd())
        {
            if (!portOptions->value.IsObject())
                throw std::runtime_error("port_options");
            for (const auto& member : portOptions->value.GetObject())
            {
                const std::string name(member.name.GetString(), member.name.GetStringLength());
                if (name != "ap" && name != "core")
                    return fail(PortOptions, (boost::format("Unknown port option '%1%'; the probe takes 'ap' or "
                                                            "'core'.") % name).str());
                // Only whole JSON numbers pass: 3 is taken, while 3.5 and "3" are refused.
                if (!member.value.IsInt64())
                    return fail(PortOptions, (boost::format("The port option '%1%' takes an integer.") % name).str());
                const std::int64_t value = member.value.GetInt64();
                // Guards the narrowing to int: 3000000000 is a valid 64-bit integer but would
                // change its value in the cast. The throw ends in the handler below, so this case
                // is reported as General, not PortOptions.
                if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
                    throw std::runtime_error(name);
                (name == "core" ? settings.core : settings.accessPort) = static_cast<int>(value);
            }
            if (settings.core && settings.accessPort)
                return fail(PortOptions,
                            "The port options take 'core' or 'ap', not both: 'core' names a CPU and lets the target "
                            "script choose its access port, 'ap' names the port directly.");
        }
    }
    catch (const std::exception&)
    {
        // The thrown text, such as the name of a member with the wrong type, is dropped here; the
        // host sees this one message.
        return fail(General, "Unable to parse settings.");
    }

    // The simulator needs no EmuPack: the probe plug-in's paths are not its business, and an installation
    // without that plug-in still simulates.
    const bool simulator = boost::iequals(emuPort, "sim");
    // The plug-in's paths are set before the factory is asked whether the adapter type is
    // supported and before an adapter is created.
    if (!simulator && !settings.ccsBaseDir.empty() &&
        !EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "root_dir", settings.ccsBaseDir))
        return fail(EmulatorInstallation, "Unable to configure TI emulator paths.");
    if (!simulator && !settings.emuConfigDir.empty())
    {
        if (!EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "config_dir", settings.emuConfigDir))
            return fail(EmulatorInstallation, "Unable to configure TI emulator paths.");
        std::string name;
        // The names found go to the error stream for the user's information; the probe asked for
        // is not compared with them.
        for (bool more = EmuAdapterFactory::getFirstChannelName(EmuAdapterFactory::TiEmu, name); more;
             more = EmuAdapterFactory::getNextChannelName(EmuAdapterFactory::TiEmu, name))
            std::cerr << "Found: " << name << std::endl;
    }

    ChipDef chip;
    if (!chip.set("target", options))
        return fail(General, "Unable to parse chip definition.");

    // Tests presence, not value, so core 0 counts. A requested selection turns script trouble from
    // a logged message into a failure.
    const bool selectionRequested = settings.core || settings.accessPort;
    boost::shared_ptr<EmuScript> script;
    if (!chip.getScript().empty())
    {
        EmuScript::setLuaDirs(fs::path(), programDir);
        script = EmuScript::instance();
        std::string scriptError;
        const std::string cores = joinedCores(chip.getDebugCores());
        // The order matters: parameters go to a script that has loaded, and the first step that
        // fails supplies the text. "mode" is set for a non-intrusive start and otherwise left as
        // the script has it.
        if (!script->load(chip.getScript()))
            scriptError = "Unable to load script: " + script->getLastError();
        else if ((!cores.empty() && !script->setParameter("debug-cores", cores)) ||
                 (nonIntrusive && !script->setParameter("mode", "nonintrusive")))
            scriptError = "Unable to set script parameter: " + script->getLastError();
        // With no selection asked for, the session goes on without a script and the adapter
        // receives a null pointer. With one, going on could attach to a different core than the
        // user named, so the start fails.
        if (!scriptError.empty() && !selectionRequested)
        {
            std::cerr << scriptError << std::endl;
            script.reset();
        }
        else if (!scriptError.empty())
            return fail(PortOptions,
                        "Unable to prepare the target script for the requested core selection. " + scriptError);
        else
        {
            std::string selectionError;
            // At most one of these two selections runs, since giving both was refused while the
            // port options were read.
            if (settings.accessPort && !selectDebugTarget(script, "ap", *settings.accessPort, selectionError))
                return fail(PortOptions, selectionError);
            if (settings.core && !selectDebugTarget(script, "core", *settings.core, selectionError))
                return fail(PortOptions, selectionError);
        }
    }
    else if (selectionRequested)
        return fail(PortOptions, "This target has no target script, so it offers no core or access-port selection; "
                                 "omit 'core' and 'ap'.");

    // Read before the channel is composed because the simulator's PC register number comes from
    // it; the same text later becomes the server's target_description.
    const std::string description = readGdbTargetDescription(chip, settings.targetDataDir);
    const EmuChannel channel = EmuChannel::compose(emuPort, chip, description);

    // Also applies to "custom:" probes, which share the TiEmu type. Without a configured path
    // there is nothing to check here, and the support test below decides.
    if (channel.type == EmuAdapterFactory::TiEmu && !settings.ccsBaseDir.empty() &&
        !fs::is_directory(fs::path(settings.ccsBaseDir) / "common" / "uscif"))
        return fail(EmulatorInstallation,
                    (boost::format("The EmuPack path '%1%' holds no common/uscif directory.") % settings.ccsBaseDir)
                        .str());
    if (!EmuAdapterFactory::isSupported(channel.type))
        return fail(EmulatorInstallation,
                    "The emulator plugin could not be loaded. Check the installation and the EmuPack path.");

    adapter = EmuAdapterFactory::getInstance(channel.type, channel.text, script);
    if (!adapter->connect(nonIntrusive))
    {
        // The reason is fetched while the adapter still exists. Dropping the adapter afterwards
        // makes isTargetHalted and releaseAdapter treat it as absent.
        std::string reason;
        adapter->getErrorDescription(adapter->getErrorCode(), reason, nullptr);
        adapter.reset();
        return fail(Connection, "Unable to open adapter: " + reason);
    }
    lauSize = chip.getLauInBytes();
    // Read now: once the server listens, only its command thread may touch the adapter.
    targetHaltedAtAttach = isTargetHalted();

    server = GdbServerImpl::getInstance();
    const bool trap = isTrapCapable(chip);
    std::string memoryMap;
    // The memory map is optional: a failed call discards whatever it left in the text and the
    // start continues.
    if (!chip.getGdbMemoryMap(memoryMap))
        memoryMap.clear();
    // Four digits and the terminator fit in the eight bytes. The padding to four matters because
    // the server's parser reads groups of four: 0x7625 becomes "7625" and is read back as the same
    // word.
    char trapText[8];
    std::snprintf(trapText, sizeof trapText, "%04x", kTrapInstruction);
    // The parameters must be complete before startServer, which passes them on once. Their results
    // are not tested, as the keys are known to the server and the flags and numbers are written
    // here in the form it parses.
    server->setParameter("is_little_endian", chip.isLittleEndian() ? "true" : "false");
    server->setParameter("lau_is_word", chip.getLauInBytes() == 2 ? "true" : "false");
    server->setParameter("non_intrusive", nonIntrusive ? "true" : "false");
    server->setParameter("target_description", description);
    server->setParameter("memory_map", memoryMap);
    server->setParameter("target_name", chip.getType());
    server->setParameter("configuration_name", settings.configurationName);
    server->setParameter("trap_instruction", trap ? trapText : "");
    server->setParameter("num_hardware_breakpoints", trap ? "2" : "0");

    // The server shares ownership of this adapter, and from a successful start on the adapter
    // belongs to the server's command thread.
    if (!server->startServer(port, adapter))
    {
        // Undone in order: the target is disconnected, the error text is taken from the server
        // while it exists, and then both pointers are cleared so that a later cancel or
        // releaseAdapter finds nothing to stop.
        adapter->disconnect();
        errorString = server->getErrorString();
        errorKind = ServerStart;
        server.reset();
        adapter.reset();
        return false;
    }
    errorKind = NoError;
    return true;
}
