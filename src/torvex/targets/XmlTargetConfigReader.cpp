/*
 * Collects chips, configurations and load methods from XML files into three catalogues keyed by
 * name. Loading walks the directories in the given order, lists the XML files of each and parses
 * them one by one, so earlier directories take precedence. The name queries then read the
 * catalogues and are useful only after loading. Listing and parsing leave their messages in
 * mLastError, while duplicate or unusable entries go to the log.
 */
#include "torvex/targets/XmlTargetConfigReader.h"

#include "image/XmlParse.h"
#include "torvex/targets/RazBuilderChipConfig.h"
#include "torvex/targets/RazBuilderLoadConfig.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

using Node = rapidxml::xml_node<char>;

// Reads in binary mode, so line ends arrive unchanged. A file that cannot be opened yields an
// empty text, not an error.
std::string readWholeFile(const fs::path& file)
{
    std::ifstream input(file.string(), std::ios::binary);
    std::ostringstream content;
    content << input.rdbuf();
    return content.str();
}

// A list is read only when it holds at least one element of its item name; then every child node with a
// `name` element is an entry, whatever its own name.
template <typename Entry, typename Catalogue>
void readList(const Node* targets, const char* listName, const char* itemName, const fs::path& file,
    Catalogue& catalogue, LogFile& log, const char* kind)
{
    const Node* list = xmlnode::child(targets, listName);
    if (xmlnode::child(list, itemName) == nullptr)
        return;
    for (const Node* node = list->first_node(); node != nullptr; node = node->next_sibling())
    {
        const Node* nameElement = xmlnode::child(node, "name");
        if (nameElement == nullptr)
            continue;
        const std::string name = xmlnode::text(nameElement);
        // Keeps the first definition, which gives the order of the directories its meaning.
        if (catalogue.count(name) != 0)
        {
            log.debugStream() << "Duplicate " << kind << ": " << name << "\n";
            continue;
        }
        auto entry = std::make_shared<Entry>(name);
        // Only an entry that parsed is stored, so a broken one does not block a later definition
        // of the same name.
        if (entry->parse(node, file))
            catalogue[name] = std::move(entry);
        else
            log.debugStream() << "Unable to parse " << kind << ": " << name << "\n";
    }
}

} // namespace

XmlTargetConfigReader::XmlTargetConfigReader(std::list<fs::path> directories)
    : mDirectories(std::move(directories)), mLog("std::cerr")
{
}

XmlTargetConfigReader::~XmlTargetConfigReader() = default;

bool XmlTargetConfigReader::loadXmlDefinitions()
{
    for (const fs::path& directory : mDirectories)
    {
        std::vector<fs::path> files;
        if (!listXmlFiles(directory, files))
            return false;
        // The result is ignored on purpose of the loop: a file that fails leaves its message in
        // mLastError and the remaining files are still read.
        for (const fs::path& file : files)
            parseXml(file);
    }
    return true;
}

bool XmlTargetConfigReader::listXmlFiles(const fs::path& directory, std::vector<fs::path>& files)
{
    // A directory that does not exist holds no definitions; one that cannot be read is an error.
    boost::system::error_code error;
    const fs::file_status status = fs::status(directory, error);
    // A missing path may be reported as ENOENT, which must pass here to count as an empty
    // directory. Other errors go on to the message at the end.
    if (!error || error.value() == ENOENT)
    {
        // Also true for a path that names a plain file: it contributes no definitions and is no
        // error.
        if (!fs::is_directory(status))
            return true;
        fs::directory_iterator entry(directory, error);
        // The error-code form of increment ends the loop on a read failure instead of throwing,
        // and the check after the loop then reports it.
        for (const fs::directory_iterator end; !error && entry != end; entry.increment(error))
        {
            if (boost::algorithm::to_lower_copy(entry->path().extension().string()) == ".xml")
                files.push_back(entry->path());
        }
        if (!error)
            return true;
    }
    mLastError = "Unable to read target directory \"" + directory.string() + "\": " + error.message();
    return false;
}

bool XmlTargetConfigReader::parseXml(const fs::path& file)
{
    try
    {
        XmlDocument document(readWholeFile(file));
        const Node* targets = document.topElement("targets");
        if (targets == nullptr)
        {
            mLastError = "No <targets> section found";
            return false;
        }
        // Each list has its own catalogue, so a configuration and a load method may share a name
        // without being duplicates.
        readList<RazBuilderChipConfig>(targets, "chips", "chip", file, mChips, mLog, "configuration");
        readList<RazBuilderLoadConfig>(targets, "configs", "config", file, mConfigs, mLog, "configuration");
        readList<RazBuilderLoadConfig>(targets, "loadmethods", "loadmethod", file, mLoadMethods, mLog, "load method");
        return true;
    }
    catch (const std::exception& error)
    {
        // Entries stored before the exception stay in the catalogues.
        mLastError = std::string("Exception caught: ") + error.what();
        return false;
    }
}

void XmlTargetConfigReader::getChipNames(std::list<std::string>& names)
{
    for (const auto& chip : mChips)
        names.push_back(chip.first);
}

void XmlTargetConfigReader::getTargetNames(std::map<std::string, std::list<std::string>>& targets, bool includeHidden)
{
    targets.clear();
    for (const auto& [name, config] : mConfigs)
    {
        if (config->mHide && !includeHidden)
            continue;
        // Only the first underscore splits: "app_test_v2" becomes target "app" with variant
        // "test_v2", and joining both with an underscore gives the name back.
        const auto underscore = name.find('_');
        if (underscore == std::string::npos)
            targets[name].push_back(name);
        else
            targets[name.substr(0, underscore)].push_back(name.substr(underscore + 1));
    }
}

std::string XmlTargetConfigReader::removeQuotes(const std::string& text)
{
    // The length check keeps a lone quote character from counting as both ends. Two quotes with
    // nothing between them give an empty text.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}
