// Lua scripts for the chips and target variants of the XML load configurations.
#include "torvex/targets/XmlTargetConfigReader.h"

#include "image/JsonParse.h"
#include "torvex/targets/LegacyChipDefReader.h"
#include "torvex/targets/RazBuilderChipConfig.h"
#include "torvex/targets/RazBuilderLoadConfig.h"
#include "utils/LuaLiteral.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;

namespace {

using Section = std::map<std::string, std::string>;

// Writes a script whose registration function fills an args table and hands it to the named
// generator in modules. The registration text must open a function, because the "end" written
// after the call closes it. Argument values are inserted as they stand, so they must already be
// Lua expressions.
std::string generatorScript(const std::string& registration, const std::string& generator,
    const std::map<std::string, std::string>& arguments)
{
    std::ostringstream script;
    script << "local RAZ={}\n" << registration << "\n  local args = {}\n";
    for (const auto& [name, value] : arguments)
        script << " args." << name << " = " << value << "\n";
    script << "modules." << generator << "(db, args)\nend\nreturn RAZ\n";
    return script.str();
}

bool has(const Section& section, const std::string& name)
{
    return section.count(name) != 0;
}

// A missing name gives an empty text, so callers cannot tell it from an empty value. Where that
// matters, they ask has first.
std::string valueOf(const Section& section, const std::string& name)
{
    const auto found = section.find(name);
    return found == section.end() ? std::string() : found->second;
}

// A file name as written (relative to the working directory), else the first search directory that holds it.
std::optional<std::string> lookUpFile(const std::string& name, const std::list<fs::path>& directories)
{
    // Joined with an empty name, a search directory would stand in for the file itself.
    if (name.empty())
        return std::nullopt;
    // Using an error code makes a path that cannot be examined count as not found, so the search
    // moves on.
    boost::system::error_code error;
    if (fs::exists(name, error))
        return name;
    for (const fs::path& directory : directories)
    {
        const fs::path candidate = directory / name;
        if (fs::exists(candidate, error))
            return candidate.string();
    }
    return std::nullopt;
}

// "<boot file stem><suffix>" when the boot file is a ".hex" file (any case) and that name can be found.
std::optional<std::string> derivedHexName(const std::string& bootfileValue, const char* suffix,
    const std::list<fs::path>& directories)
{
    // Attribute values still carry their Lua quotes, which would otherwise become part of the file
    // name and extension.
    const std::string bootfile = XmlTargetConfigReader::removeQuotes(bootfileValue);
    if (boost::algorithm::to_lower_copy(fs::path(bootfile).extension().string()) != ".hex")
        return std::nullopt;
    // With the suffix "_API.hex", "boot.hex" becomes "boot_API.hex".
    const std::string candidate = bootfile.substr(0, bootfile.rfind('.')) + suffix;
    if (!lookUpFile(candidate, directories))
        return std::nullopt;
    // Returns the name, not the place where it was found. The place is looked up again when the
    // image line is written.
    return candidate;
}

// The last baud rate of a Lua table of rates ("{9600, 115200}") as a table of its own ("{115200}").
std::optional<std::string> lastBaudRate(std::string rates)
{
    // A Lua list differs from a JSON array only in its braces here, so after the exchange the JSON
    // parser can read it: "{9600, 115200}" becomes "[9600, 115200]".
    boost::replace_all(rates, "{", "[");
    boost::replace_all(rates, "}", "]");
    rapidjson::Document document;
    if (!parseJson(document, "{\"loadbaud\":" + rates + "}") || !document.IsObject())
        return std::nullopt;
    const auto member = document.FindMember("loadbaud");
    if (member == document.MemberEnd() || !member->value.IsArray() || member->value.Empty())
        return std::nullopt;
    const auto& last = member->value[member->value.Size() - 1];
    // A last element that is not an integer rejects the whole table, and deriveStages reports this
    // as a parse error.
    if (!last.IsInt())
        return std::nullopt;
    return "{" + std::to_string(last.GetInt()) + "}";
}

// A backslash starts an escape sequence in a quoted Lua string, so paths are written with forward
// slashes.
std::string forwardSlashes(std::string path)
{
    boost::replace_all(path, "\\", "/");
    return path;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Adds the stages that follow from the boot files: the secondary boot loader file and the tertiary stage
// that runs at its last baud rate, the bootstrap file and the bootstrap stage in front of all others.
bool deriveStages(XmlAttributeSections& merged, std::list<std::string>& stages,
    const std::list<fs::path>& directories, std::string& error)
{
    // Both iterators are used again after the emplace calls below, so the container must keep them
    // valid on insertion, as std::map does.
    const auto secondary = merged.find("secondary");
    const auto primary = merged.find("primary");
    const bool hasSecondary = secondary != merged.end();
    const bool hasPrimaryBootfile = primary != merged.end() && has(primary->second, "bootfile");

    // A boot loader file named in the configuration wins. Only without one is the name derived
    // from the primary boot file.
    if (hasSecondary && !has(secondary->second, "loadsblfile") && hasPrimaryBootfile)
    {
        if (auto sbl = derivedHexName(primary->second.at("bootfile"), "_API.hex", directories))
            secondary->second["loadsblfile"] = quoted(*sbl);
    }
    // Tested again after the derivation, so a derived file leads to a tertiary stage just like a
    // configured one.
    if (hasSecondary && has(secondary->second, "loadsblfile"))
    {
        // The tertiary stage repeats the settings of the secondary one without its file. Of the
        // "loadbaud" table it keeps only the last rate.
        Section tertiary;
        for (const auto& [name, value] : secondary->second)
        {
            if (name == "loadsblfile")
                continue;
            if (name != "loadbaud")
            {
                tertiary[name] = value;
                continue;
            }
            auto rate = lastBaudRate(value);
            if (!rate)
            {
                error = "JSON parse error.";
                return false;
            }
            tertiary[name] = std::move(*rate);
        }
        // emplace does not overwrite, so a tertiary section that is already present keeps its own
        // settings.
        merged.emplace("tertiary", std::move(tertiary));
        // The end of the list is the final stage, which writeTargetScript makes the top-level
        // loader.
        stages.push_back("tertiary");
    }

    if (hasPrimaryBootfile && !has(primary->second, "bootstrapfile"))
    {
        if (auto bootstrap = derivedHexName(primary->second.at("bootfile"), "_BOOT.hex", directories))
            primary->second["bootstrapfile"] = quoted(*bootstrap);
    }
    if (primary != merged.end() && has(primary->second, "bootstrapfile"))
    {
        // The bootstrap stage is a copy of the primary settings, so the copy must be taken before
        // "bootstrapfile" is erased from the primary. After the erasures the bootstrap stage has
        // only the bootstrap file and the primary stage only the boot file.
        Section bootstrap = primary->second;
        bootstrap.erase("bootrecord");
        bootstrap.erase("bootfile");
        primary->second.erase("bootstrapfile");
        merged.emplace("bootstrap", std::move(bootstrap));
        // The front of the list runs before all other stages.
        stages.push_front("bootstrap");
    }
    return true;
}

// The image line of a boot or bootstrap file; the image type follows from the file's first line.
bool writeBootImageLine(std::ostream& script, const std::string& stage, const Section& section,
    const std::string& value, const std::list<fs::path>& directories, std::string& error)
{
    const std::string name = XmlTargetConfigReader::removeQuotes(value);
    const auto place = lookUpFile(name, directories);
    if (!place)
    {
        error = (boost::format("Bootfile not found: %1%.") % name).str();
        return false;
    }
    std::ifstream input(*place);
    std::string firstLine;
    // Fails for an empty file as well as for one that cannot be opened.
    if (!std::getline(input, firstLine))
    {
        error = (boost::format("Unable to read first line of %1%.") % *place).str();
        return false;
    }
    // Removes the carriage return of a Windows line end and any leading blanks, so the test below
    // sees the first real character.
    boost::algorithm::trim(firstLine);
    // Intel HEX records begin with a colon. A file that starts otherwise, even with a blank line,
    // is written as "tiboot".
    const std::string type = !firstLine.empty() && firstLine.front() == ':' ? "hex" : "tiboot";
    script << "  " << stage << "[\"image\"] = {type = \"" << type << "\", file=\"" << forwardSlashes(*place) << "\"";
    // The boot record becomes part of the image line, which is why writeLoaderLines leaves it out
    // of the plain settings.
    if (has(section, "bootrecord"))
        script << ", data=" << section.at("bootrecord");
    script << "}\n";
    return true;
}

// The lines of one loader stage; `mode` and `topLevel` as the position in the stage list decides.
bool writeLoaderLines(std::ostream& script, const std::string& stage, const std::string& loaderClass,
    const Section& section, int mode, bool topLevel, const std::list<fs::path>& directories, std::string& error)
{
    script << "  local " << stage << " = db:newLoader(\"JAVA." << loaderClass << "\", " << mode << ")\n";
    // Files become image lines, "json" becomes a call, and "class" and "bootrecord" are skipped
    // because they are used elsewhere. Any other value is assigned as it stands, so it must be a
    // Lua expression.
    for (const auto& [name, value] : section)
    {
        if (name == "loadsblfile")
        {
            // A boot loader image is written with type "hex" without looking into the file, unlike
            // boot files.
            const std::string file = XmlTargetConfigReader::removeQuotes(value);
            const auto place = lookUpFile(file, directories);
            if (!place)
            {
                error = (boost::format("SBL file not found: %1%.") % file).str();
                return false;
            }
            script << "  " << stage << "[\"image\"] = {type = \"hex\", file=\"" << forwardSlashes(*place) << "\"}\n";
        }
        else if (name == "bootfile" || name == "bootstrapfile")
        {
            if (!writeBootImageLine(script, stage, section, value, directories, error))
                return false;
        }
        else if (name == "json")
            script << "  db:setLoaderOptionsFromJson(" << stage << ", " << value << ")\n";
        else if (name != "class" && name != "bootrecord")
            script << "  " << stage << "[\"" << name << "\"] = " << value << "\n";
    }
    // The first loader written must be the top-level one, and each later one is added as the next
    // level below it.
    script << (topLevel ? "  target:addTopLevelLoader(" : "  target:addNextLevelLoader(") << stage << ")\n";
    return true;
}

bool writeTargetScript(const std::string& configName, const XmlAttributeSections& merged,
    const std::list<std::string>& stages, const std::list<fs::path>& directories, std::string& script,
    std::string& error)
{
    // Static, so the lambda can return a reference to it for a stage without a section.
    static const Section kNoSection;
    const auto sectionOf = [&merged](const std::string& name) -> const Section& {
        const auto found = merged.find(name);
        return found == merged.end() ? kNoSection : found->second;
    };
    const Section& main = sectionOf("main");

    std::ostringstream text;
    text << "local RAZ={}\nfunction RAZ.registerTargets(db)\n";
    text << "  local target = db:newTarget(\"" << valueOf(main, "chip") << "\")\n";
    text << "  target:addGlobalData(\"com_if\", " << valueOf(main, "port") << ")\n";
    // These settings are optional, and each is written only if the main section has it.
    for (const char* name : {"crcmode", "enckeys", "sigkey", "encspec", "razspec"})
    {
        if (has(main, name))
            text << "  target:addGlobalData(\"" << name << "\", " << main.at(name) << ")\n";
    }
    if (has(main, "json"))
        text << "  target:addGlobalDataFromJson(" << main.at("json") << ")\n";

    // The last stage is the final one, loaded at top level; the earlier ones run before it.
    size_t index = 0;
    // Walks backwards: for bootstrap, primary, secondary and tertiary, the tertiary stage is
    // written first with index 0 and the bootstrap stage last with index 3.
    for (auto stage = stages.rbegin(); stage != stages.rend(); ++stage, ++index)
    {
        const Section& section = sectionOf(*stage);
        const std::string loaderClass = XmlTargetConfigReader::removeQuotes(valueOf(section, "class"));
        // A stage without a loader class ends the chain, so the stages that would run before it
        // are dropped too.
        if (loaderClass.empty() || loaderClass == "BootLoaderVoid")
            break;
        // Mode 1 marks a stage with a boot loader file, or one with a boot file that is not the
        // first to run. In a list of four with a bootstrap stage, primary has index 2 and 3 < 4
        // gives mode 1. Without bootstrap it is the first of three, 3 < 3 fails, and the mode is
        // 0.
        const bool downloadsNext =
            has(section, "loadsblfile") || (has(section, "bootfile") && index + 1 < stages.size());
        if (!writeLoaderLines(text, *stage, loaderClass, section, downloadsNext ? 1 : 0, index == 0, directories, error))
            return false;
    }
    text << "  db:addTarget(\"" << configName << "\", target)\nend\nreturn RAZ\n";
    // Assigned only when everything was written, so a failure leaves the caller's text alone.
    script = text.str();
    return true;
}

} // namespace

bool XmlTargetConfigReader::getChipDefScript(const std::string& chipName, std::string& script)
{
    const auto found = mChips.find(chipName);
    if (found == mChips.end())
    {
        mLastError = "Chip not found";
        return false;
    }
    const RazBuilderChipConfig& chip = *found->second;
    // A generator takes precedence over a chip definition from the legacy reader.
    if (!chip.mGenerator.empty())
    {
        script = generatorScript("function RAZ.registerChips(db)", chip.mGenerator, chip.mGeneratorArgs);
        return true;
    }
    if (!chip.mChipDefReader)
        return false;
    // The legacy reader escapes every value it writes, its chip name included.
    script = "local RAZ={}\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n"
             + chip.mChipDefReader->getChipDefScript() + "  db:addChip("
             + luaStringLiteral(chip.mChipDefReader->getChipName()) + ",chip)\nend\nreturn RAZ\n";
    return true;
}

// A configuration with a generator gets a short script that calls it. Otherwise the chain of
// overridden configurations is followed down to its load method, all attributes are merged,
// further stages are derived from the boot files, and the script is written from the result.
bool XmlTargetConfigReader::getTargetDefScript(const std::string& target, const std::string& variant,
    std::string& script)
{
    const std::string configName = target + "_" + variant;
    const auto found = mConfigs.find(configName);
    if (found == mConfigs.end())
    {
        mLastError = "Target not found";
        return false;
    }
    const RazBuilderLoadConfig& selected = *found->second;
    if (!selected.mGenerator.empty())
    {
        script = generatorScript("function RAZ.registerTargets(db)", selected.mGenerator, selected.mGeneratorArgs);
        return true;
    }

    // Holds the selected configuration first, then each one it overrides. The plain pointers stay
    // valid because the catalogues own the entries.
    std::vector<const RazBuilderLoadConfig*> chain{&selected};
    std::set<std::string> visited{configName};
    while (!chain.back()->mOverrides.empty())
    {
        const std::string& parentName = chain.back()->mOverrides;
        // The selected name is in the set from the start. If A overrides B and B overrides A, the
        // second A cannot be inserted and the search ends here instead of running forever.
        if (!visited.insert(parentName).second)
        {
            mLastError = (boost::format("Configuration parent %1% forms a cycle.") % parentName).str();
            return false;
        }
        const auto parent = mConfigs.find(parentName);
        if (parent == mConfigs.end())
        {
            mLastError = (boost::format("Configuration parent %1% not found.") % parentName).str();
            return false;
        }
        chain.push_back(parent->second.get());
    }

    // Only the last configuration of the chain supplies the load method; one named by a
    // configuration above it is not used.
    const std::string& loadMethodName = chain.back()->mLoadMethod;
    if (loadMethodName.empty())
    {
        mLastError = "Missing load method.";
        return false;
    }
    const auto loadMethod = mLoadMethods.find(loadMethodName);
    if (loadMethod == mLoadMethods.end())
    {
        mLastError = "No such load method.";
        return false;
    }
    // Added at the end of the chain, so the reversed merge below begins with the load method's
    // attributes.
    chain.push_back(loadMethod->second.get());
    // A copy, because deriveStages adds stages to the list and other configurations may use the
    // same load method.
    std::list<std::string> stages = loadMethod->second->mLoadSet;

    XmlAttributeSections merged;
    // Goes from the load method through the overridden configurations to the selected one, whose
    // attributes are thus copied last.
    for (auto member = chain.rbegin(); member != chain.rend(); ++member)
        (*member)->copyAttributes(merged);

    // deriveStages must run first, since it changes both the sections and the stage list that the
    // script is written from. If it fails, its message stays in mLastError and no script is
    // written.
    return deriveStages(merged, stages, mDirectories, mLastError)
           && writeTargetScript(configName, merged, stages, mDirectories, script, mLastError);
}
