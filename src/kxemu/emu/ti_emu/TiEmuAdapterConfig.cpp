// The plug-in's process-wide state: static parameters, the named probe configurations of config.xml and
// the channel listing built from them.
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

#include "image/Logging.h"
#include "image/XmlParse.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fs = boost::filesystem;

std::string TiEmuAdapter::mUscifDir;
std::string TiEmuAdapter::mDriversDir;
std::string TiEmuAdapter::mCommonBinDir;
std::string TiEmuAdapter::mConfigFileName;
fs::path TiEmuAdapter::mDefaultRootDir;
// Filled by the default_board_file and default_settings parameters. The named configurations do
// not inherit from it; readConfigText() builds their base separately.
TiEmuAdapter::Config TiEmuAdapter::mDefaultConfig;
// Holds the same names as mDetectedPorts. The map sorts by name, so the vector is needed to keep
// the file's order.
std::map<std::string, TiEmuAdapter::Config> TiEmuAdapter::mConfigMap;
std::vector<std::string> TiEmuAdapter::mDetectedPorts;
// Position of the name that getNextChannelName() hands out next.
int TiEmuAdapter::mPortIndex = 0;
bool TiEmuAdapter::mXds110AutoUpdateEnabled = true;

namespace {

using XmlNode = rapidxml::xml_node<char>;

// A configuration file names a handful of probes; anything near this size is not one.
constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

std::string readConfigFile(const std::string& fileName)
{
    std::ifstream file(fileName, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + fileName);
    std::string text;
    char chunk[16 * 1024];
    // The last read usually comes up short and fails although it delivered bytes, so gcount() is
    // tested too: a 20 KiB file arrives as 16384 and then 4096 bytes.
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0)
    {
        text.append(chunk, std::size_t(file.gcount()));
        // Tested after each chunk, so an oversized file is abandoned at most one chunk past the
        // limit.
        if (text.size() > kMaxConfigFileBytes)
            throw std::runtime_error(fileName + " is larger than a configuration file can be");
    }
    // The loop ends on end of file and on a read error alike; bad() tells them apart.
    if (file.bad())
        throw std::runtime_error("cannot read " + fileName);
    return text;
}

// The element's text as a property tree holds it: all its text parts joined, white space kept.
std::string elementText(const XmlNode* element)
{
    std::string text;
    // Comments and nested elements are skipped: the text "ab" followed by a CDATA part "c" gives
    // "abc".
    for (const XmlNode* part = element->first_node(); part; part = part->next_sibling())
        if (part->type() == rapidxml::node_data || part->type() == rapidxml::node_cdata)
            text.append(part->value(), part->value_size());
    return text;
}

// The child elements named `name`, in document order.
std::vector<const XmlNode*> childrenNamed(const XmlNode* parent, const char* name)
{
    std::vector<const XmlNode*> found;
    // The length is compared first, which keeps std::equal within `name` and stops "configs" from
    // matching "config".
    for (const XmlNode* child : xmlnode::childElements(parent))
        if (child->name_size() == std::strlen(name) && std::equal(name, name + child->name_size(), child->name()))
            found.push_back(child);
    return found;
}

// Null for a missing element and also for a repeated one, so two board elements leave the
// inherited board file in place.
const XmlNode* onlyChild(const XmlNode* parent, const char* name)
{
    const auto found = childrenNamed(parent, name);
    return found.size() == 1 ? found.front() : nullptr;
}

// The first child element of that name; a configuration lacking it cannot be read.
const XmlNode* requiredChild(const XmlNode* parent, const char* name)
{
    const XmlNode* child = xmlnode::child(parent, name);
    // The exception ends the whole reading in readConfigText(), not just the current
    // configuration.
    if (!child)
        throw std::runtime_error(std::string("no element ") + name);
    return child;
}

} // namespace

bool TiEmuAdapter::setStaticParameter(const std::string& name, const std::string& value)
{
    if (name == "uscif_dir")
        mUscifDir = value;
    else if (name == "drivers_dir")
        mDriversDir = value;
    else if (name == "config_dir")
        mConfigFileName = value + "/config.xml";
    else if (name == "default_board_file")
        mDefaultConfig.boardFile = value;
    else if (name == "default_settings")
        mDefaultConfig.settings = value;
    else if (name == "root_dir")
    {
        // Overwrites directories set earlier, so uscif_dir and drivers_dir have an effect only
        // when they come after root_dir. For "/opt/ti" the drivers directory becomes
        // "/opt/ti/emulation/drivers".
        mDefaultRootDir = value;
        mUscifDir = (mDefaultRootDir / "common" / "uscif").string();
        mCommonBinDir = (mDefaultRootDir / "common" / "bin").string();
        mDriversDir = (mDefaultRootDir / "emulation" / "drivers").string();
    }
    else if (name == "xds110-auto-update")
        mXds110AutoUpdateEnabled = value == "true" || value == "on";
    else
        return false;
    return true;
}

// Restarts the listing. The result of readConfig() is ignored on purpose of the test below:
// whatever configurations were accepted before a failure are still listed.
bool TiEmuAdapter::getFirstChannelName(std::string& name)
{
    if (!mConfigFileName.empty())
        readConfig(mConfigFileName);
    mPortIndex = 0;
    if (mDetectedPorts.empty())
        return false;
    name = mDetectedPorts.front();
    mPortIndex = 1;
    return true;
}

bool TiEmuAdapter::getNextChannelName(std::string& name)
{
    // With three names the calls after getFirstChannelName() return positions 1 and 2, then false
    // with `name` unchanged.
    if (mPortIndex < 0 || std::size_t(mPortIndex) >= mDetectedPorts.size())
        return false;
    name = mDetectedPorts[std::size_t(mPortIndex++)];
    return true;
}

bool TiEmuAdapter::readConfig(const std::string& fileName)
{
    // Cleared before the file is opened, so an unreadable file leaves an empty listing rather than
    // the previous one.
    mConfigMap.clear();
    mDetectedPorts.clear();
    std::string text;
    try
    {
        text = readConfigFile(fileName);
    }
    catch (const std::exception&)
    {
        Logging() << "Unable to read XML config.";
        return false;
    }
    return readConfigText(text, fs::path(fileName).parent_path());
}

bool TiEmuAdapter::readConfigText(const std::string& text, const fs::path& baseDirectory)
{
    // Cleared here as well because this method can be called directly with text.
    mConfigMap.clear();
    mDetectedPorts.clear();
    try
    {
        XmlDocument document(text);
        const auto roots = childrenNamed(&document.document(), "root");
        if (roots.size() != 1)
            return false;
        const XmlNode* root = roots.front();

        // The directories start from mDefaultRootDir, not from mUscifDir and mDriversDir. The
        // defaultparams element may then replace them for all configurations that follow.
        Config base;
        base.uscifDir = (mDefaultRootDir / "common" / "uscif").string();
        base.driversDir = (mDefaultRootDir / "emulation" / "drivers").string();
        if (const XmlNode* ti = onlyChild(root, "ti"))
            if (const XmlNode* defaults = onlyChild(ti, "defaultparams"))
                updateConfigParams(defaults, base, baseDirectory);

        for (const XmlNode* element : childrenNamed(requiredChild(root, "emu"), "config"))
        {
            const std::string name = elementText(requiredChild(element, "name"));
            // The first accepted configuration of a name wins. A name is taken only on acceptance,
            // so an entry of another type does not block a later "ti" entry with the same name.
            if (mConfigMap.count(name))
                continue;
            // Fetched before the type test, so an entry of another type also needs a params
            // element, or reading stops there.
            const XmlNode* params = requiredChild(element, "params");
            if (elementText(requiredChild(element, "type")) != "ti")
                continue;
            // A fresh copy for each entry keeps one configuration's values out of the next.
            Config config = base;
            config.name = name;
            if (updateConfigParams(params, config, baseDirectory))
            {
                mConfigMap.emplace(name, config);
                mDetectedPorts.push_back(name);
            }
        }
        return true;
    }
    catch (const std::exception&)
    {
        Logging() << "Unable to read XML config.";
        return false;
    }
}

// Changes `config` element by element, so false can leave it partly updated; readConfigText() then
// discards a named configuration.
bool TiEmuAdapter::updateConfigParams(const XmlNode* params, Config& config, const fs::path& baseDirectory)
{
    try
    {
        if (const XmlNode* board = onlyChild(params, "board"))
        {
            const fs::path path = elementText(board);
            // A bare file name is looked up beside the configuration file, while a path with a
            // directory part is kept as written, even if relative.
            config.boardFile = path.has_parent_path() ? path.string() : (baseDirectory / path).string();
        }
        if (const XmlNode* settings = onlyChild(params, "settings"))
            config.settings = boost::algorithm::trim_copy(elementText(settings));
        if (const XmlNode* rootDir = onlyChild(params, "rootdir"))
        {
            // Sets both directories together, with the same layout below the root as the root_dir
            // parameter.
            const fs::path root = elementText(rootDir);
            config.uscifDir = (root / "common" / "uscif").string();
            config.driversDir = (root / "emulation" / "drivers").string();
        }
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
