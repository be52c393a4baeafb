// Connecting an adapter: the port text chosen into a configuration (the default one, a board file written
// for an "xds:" probe description, or a named configuration of config.xml), one driver core per access
// port, and access port 0 connected. The other access ports connect when they are selected.
#include "kxemu/emu/ti_emu/GtiWrapper.h"
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"

#include "image/JsonParse.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include <stdexcept>

namespace {

// Connecting runs as a chain: chooseConfig fills a Config, makeCores turns each element of its
// settings text into a loaded and initialised GtiWrapper, and connect then opens the front one.
// The JSON helpers parsedObject and accessPortsOf report trouble by throwing, while the methods
// catch that and return false through fail(). mCores and mCoreConnected share one index, the
// access port number, so they grow and are cleared together. mProbeName is noted while the port
// text is read and used later to word a connect failure.
const std::string kXdsPrefix = "xds:";
const std::string kCustomPrefix = "custom:";

// The driver errors of an XDS110 that finds no JTAG answer, as when the board wires two-wire cJTAG.
constexpr int kNoJtagAnswer = -1050;
constexpr int kScanPathBroken = -1135;

rapidjson::Document parsedObject(const std::string& text)
{
    rapidjson::Document document;
    if (!parseJson(document, text))
        throw std::runtime_error(jsonErrorText(document));
    if (!document.IsObject())
        throw std::runtime_error("The JSON text is not an object.");
    return document;
}

// The access ports of the driver settings: each object of the "settings" array as its own compact text.
std::vector<std::string> accessPortsOf(const std::string& settings)
{
    rapidjson::Document document;
    if (!parseJson(document, settings))
        throw std::runtime_error(jsonErrorText(document));
    // IsObject() has to come first, since looking up a member of a value that is not an object is
    // an assertion failure in RapidJSON.
    if (!document.IsObject() || !document.HasMember("settings"))
        throw std::runtime_error("JSON doesn't have a 'settings' key");
    const rapidjson::Value& list = document["settings"];
    if (!list.IsArray())
        throw std::runtime_error("The member 'settings' is not an array.");
    std::vector<std::string> ports;
    // Elements that are not objects are skipped without an error, and the later ones move up:
    // [{A}, 5, {B}] gives port 0 = A and port 1 = B.
    for (const auto& element : list.GetArray())
        if (element.IsObject())
            ports.push_back(toCompactJson(element));
    return ports;
}

// Empty when the access port's text names its driver, else why not; the name in `driver`.
std::string driverOf(const std::string& accessPort, std::string& driver)
{
    rapidjson::Document document;
    if (!parseJson(document, accessPort))
        return str(boost::format("The driver settings are not valid JSON: %1%.") % jsonErrorText(document));
    if (!document.IsObject())
        return "The driver settings must be a JSON object.";
    auto found = document.FindMember("driver");
    if (found == document.MemberEnd() || !found->value.IsString())
        return "Field 'driver' must be a string.";
    driver.assign(found->value.GetString(), found->value.GetStringLength());
    return {};
}

} // namespace

bool TiEmuAdapter::connect(bool nonIntrusive)
{
    // The old connection goes first, even if the new port text then proves unusable. makeCores
    // relies on this, as it appends to the core lists without clearing them.
    disconnect();
    mNonIntrusive = nonIntrusive;
    // Only an "xds:" port sets this name again, so a name from an earlier connect must not linger.
    mProbeName.clear();

    Config config;
    try
    {
        if (!chooseConfig(config))
            return false;
    }
    catch (const std::exception& error)
    {
        return fail(error.what());
    }
    if (!makeCores(config))
        return false;

    // front() exists here because makeCores refuses a configuration without access ports.
    GtiWrapper& first = *mCores.front();
    if (!first.connect(mNonIntrusive))
    {
        // The text is built before disconnect(), which destroys the core that `first` refers to.
        const std::string text = connectFailureText(first);
        disconnect();
        return fail(text);
    }
    mCoreConnected.front() = true;
    return true;
}

bool TiEmuAdapter::chooseConfig(Config& config)
{
    if (mChannelName.empty())
    {
        config = mDefaultConfig;
        return true;
    }
    if (boost::algorithm::starts_with(mChannelName, kXdsPrefix))
        return chooseXdsConfig(mChannelName.substr(kXdsPrefix.size()), config);
    if (boost::algorithm::starts_with(mChannelName, kCustomPrefix))
        return chooseCustomConfig(mChannelName.substr(kCustomPrefix.size()), config);
    return fail(str(boost::format("Unsupported port '%1%'.") % mChannelName));
}

bool TiEmuAdapter::chooseXdsConfig(const std::string& descriptionText, Config& config)
{
    rapidjson::Document description = parsedObject(descriptionText);
    auto adapter = description.FindMember("adapter");
    if (adapter == description.MemberEnd() || !adapter->value.IsString())
        throw std::runtime_error("The member 'adapter' must be a string.");

    // probe[:serial[:more]]: the serial number travels as "serial_number", anything after it is dropped.
    std::string handedOn = descriptionText;
    // With "XDS110:ABC123:x", colon is 6 and serialEnd is 13, so the probe name is "xds110" and
    // the serial number is the 13 - 6 - 1 = 6 characters "ABC123". Without a colon the whole text
    // is the probe name and the description is handed on unchanged.
    const std::string probe(adapter->value.GetString(), adapter->value.GetStringLength());
    const std::size_t colon = probe.find(':');
    mProbeName = boost::algorithm::to_lower_copy(probe.substr(0, colon));
    if (colon != std::string::npos)
    {
        auto& allocator = description.GetAllocator();
        const std::size_t serialEnd = probe.find(':', colon + 1);
        const std::string serial =
            probe.substr(colon + 1, serialEnd == std::string::npos ? std::string::npos : serialEnd - colon - 1);
        adapter->value.SetString(probe.c_str(), rapidjson::SizeType(colon), allocator);
        if (!serial.empty())
        {
            // AddMember does not look for an existing name, so an older "serial_number" is removed
            // first, or the object would hold both. An empty serial, as in "xds110:", leaves the
            // description's own number in force. `adapter` is not used after this point, because
            // removing and adding members can move them.
            description.RemoveMember("serial_number");
            description.AddMember("serial_number", rapidjson::Value(serial.c_str(), rapidjson::SizeType(serial.size()), allocator),
                                  allocator);
        }
        handedOn = toCompactJson(description);
    }

    // The configuration holds only the file's path, and the file is deleted with its object. The
    // member therefore has to outlive the drivers' use of that path.
    mBoard = std::make_shared<TiEmuBoardFile>();
    if (!mBoard->create(handedOn))
        return fail(mBoard->lastError());
    config = mDefaultConfig;
    config.boardFile = mBoard->path().string();
    config.settings = mBoard->getGtiSettings();
    return true;
}

bool TiEmuAdapter::chooseCustomConfig(const std::string& name, Config& config)
{
    if (mConfigFileName.empty())
        return fail("Undefined config file name.");
    if (!readConfig(mConfigFileName))
        return fail("Unable to read config file name.");
    // find() rather than operator[], so that an unknown name is not added to the map as an empty
    // configuration.
    const auto found = mConfigMap.find(name);
    if (found == mConfigMap.end())
        return fail("Port not defined.");
    config = found->second;
    return true;
}

// All or nothing: either every access port gets a core, in the order of the settings array, or the
// lists end up empty and false is returned.
bool TiEmuAdapter::makeCores(const Config& config)
{
    std::vector<std::string> accessPorts;
    try
    {
        accessPorts = accessPortsOf(config.settings);
    }
    catch (const std::exception& error)
    {
        return fail(error.what());
    }
    if (accessPorts.empty())
        return fail("The emulator configuration defines no access ports.");

    // A configuration with its own root keeps its drivers apart from the plug-in's directories.
    const bool ownDirectories = !config.uscifDir.empty() && !config.driversDir.empty();
    for (const std::string& accessPort : accessPorts)
    {
        std::string failure;
        try
        {
            // Both directories must be set for the configuration's own to count; with just one of
            // them the adapter's three paths are used.
            auto core = ownDirectories ? std::make_unique<GtiWrapper>(config.uscifDir, config.driversDir, "")
                                       : std::make_unique<GtiWrapper>(mUscifDir, mDriversDir, mCommonBinDir);
            std::string driver;
            failure = driverOf(accessPort, driver);
            // Each step runs only while `failure` is empty, so the first error is the one
            // reported. Loading takes the driver's name, initialising the access port's whole
            // settings text.
            if (failure.empty() && !core->loadDriver(driver))
                failure = str(boost::format("Unable to load driver with settings %1%: %2%") % accessPort %
                              core->lastError());
            if (failure.empty() && !core->initDriver(config.boardFile, accessPort, mXds110AutoUpdateEnabled))
                failure = str(boost::format("Unable to init driver with settings %1%: %2%") % accessPort %
                              core->lastError());
            if (failure.empty())
            {
                // A core joins the list only once it is initialised, so the disconnect() below,
                // after a later port fails, tears down just the finished ones.
                mCores.push_back(std::move(core));
                mCoreConnected.push_back(false);
            }
        }
        catch (const std::exception& error)
        {
            failure = error.what();
        }
        if (!failure.empty())
        {
            disconnect();
            return fail(failure);
        }
    }
    return true;
}

std::string TiEmuAdapter::connectFailureText(const GtiWrapper& core) const
{
    std::string text = core.lastError();
    const int code = core.lastDriverErrorCode();
    // The name is compared whole and in lower case: "XDS110" gets the hint, while "xds110-2w",
    // which already selects two wires, does not.
    if (boost::algorithm::starts_with(mChannelName, kXdsPrefix) && mProbeName == "xds110" &&
        (code == kNoJtagAnswer || code == kScanPathBroken))
    {
        boost::algorithm::trim_right(text);
        text += "\nIf the board wires JTAG as 2-wire cJTAG, select the port xds110-2w.";
    }
    return text;
}

void TiEmuAdapter::disconnect()
{
    for (const auto& core : mCores)
    {
        core->disconnect();
        core->quit();
    }
    mCores.clear();
    mCoreConnected.clear();
    mBlockResetMode = -1;
    // Back to port 0, the one that the next connect() opens.
    mCurrentAccessPort = 0;
}
