/*
 * Works out which security-configuration profile a command uses and under which name its package
 * is saved. readSeccfgProfile checks the options and finds the profile first, then rewrites the in
 * and out entries of the option map, so code that reads the map afterwards sees the adjusted
 * names. Unfit options and unknown templates are usage errors, while a --seccfg file that is not
 * found leaves the exit status unchanged.
 */
#include "torvex/cli/SeccfgOptions.h"

#include "torvex/cli/OptionValues.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace cli {

namespace fs = boost::filesystem;
namespace po = boost::program_options;

namespace {

const std::string kLua = ".lua";

// Any file type counts; a status error counts as absent.
bool pathExists(const fs::path& path)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status);
}

fs::path programDirectory()
{
    // Throws when the link cannot be read: the command does not go on without its own location.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

} // namespace

bool readSeccfgOptions(RazCommandState& state, const po::variables_map& options, ProfileKind& kind,
    std::string& profilePath, std::string& optionName)
{
    // Set first, so a failure leaves the caller with None; the kind changes only after the profile
    // has been found.
    kind = ProfileKind::None;
    if (optionGiven(options, "ssu-mode"))
    {
        const int32_t mode = options["ssu-mode"].as<int32_t>();
        // 0 is out of range because the state uses it for "no override".
        if (mode < 1 || mode > 3)
            return razUsageError(state, "--ssu-mode must be 1, 2 or 3.");
        state.ssuModeOverride = mode;
    }
    optionName.clear();

    const bool file = optionGiven(options, "seccfg");
    const bool builtIn = optionGiven(options, "seccfg-template");
    if (!file && !builtIn)
    {
        if (state.ssuModeOverride == 0)
            return true;
        return razUsageError(state,
            "--ssu-mode rebuilds a .lua profile; it requires --seccfg or --seccfg-template.");
    }
    if (file && builtIn)
        return razUsageError(state, "Please specify only one of --seccfg or --seccfg-template.");

    if (file)
    {
        optionName = "--seccfg";
        profilePath = optionText(options, "seccfg");
        // The ending is added only when the name as typed does not exist and the longer one does:
        // "prof" becomes "prof.lua" if that file is there. Otherwise the path stays as typed for
        // the messages below.
        if (!pathExists(profilePath) && lowerExtension(profilePath) != kLua && pathExists(profilePath + kLua))
            profilePath += kLua;
        // Tested before existence, so "prof.txt" is a usage error whether or not the file is
        // there.
        if (lowerExtension(profilePath) != kLua)
            return razUsageError(state, "--seccfg expects a .lua security-configuration profile.");
        if (!pathExists(profilePath))
            return razFail(state, "Security-configuration profile not found: " + profilePath + ".");
        kind = ProfileKind::File;
        return true;
    }

    optionName = "--seccfg-template";
    if (!resolveSeccfgTemplate(state, optionName, optionText(options, "seccfg-template"), profilePath))
        return false;
    kind = ProfileKind::Template;
    return true;
}

bool resolveSeccfgTemplate(RazCommandState& state, const std::string& optionName, const std::string& templateName,
    std::string& path)
{
    const fs::path name(templateName);
    bool hasParent = false;
    // A name that is just ".." has neither a root nor a parent path, so the other two tests would
    // let it through.
    for (const fs::path& part : name)
        hasParent = hasParent || part == "..";
    if (name.has_root_directory() || hasParent || name.has_parent_path())
        return razUsageError(state, optionName + " takes a bare template name, not a path.");

    std::string fileName = templateName;
    // "base" becomes "base.lua", while "base.LUA" keeps its spelling.
    if (lowerExtension(fileName) != kLua)
        fileName += kLua;
    const fs::path found = programDirectory() / "targets" / fileName;
    if (!pathExists(found))
        return razUsageError(state, "Template not found in the targets folder: " + fileName + ".");
    path = found.string();
    return true;
}

void adjustProfilePositionals(RazCommandState&, po::variables_map& options, const std::string& profilePath)
{
    if (optionGiven(options, "in") && !optionGiven(options, "out") && lowerExtension(optionText(options, "in")) == ".raz")
    {
        // The value is copied because erasing `in` destroys the entry. `out` is erased as well,
        // since insert does not replace an existing entry and an empty one may be present.
        const po::variable_value value = options["in"];
        options.erase("in");
        options.erase("out");
        options.insert({"out", value});
    }
    // This comes after the move above, so a lone "a.raz" already counts as the output and is kept.
    // With neither name given, the profile "p/base.lua" leads to "base.raz". An input of another
    // type leaves the map as it is.
    if (!optionGiven(options, "in") && !optionGiven(options, "out"))
    {
        options.erase("out");
        const fs::path output = fs::current_path() / (fs::path(profilePath).stem().string() + ".raz");
        // The false marks the value as given and not as a default.
        options.insert({"out", po::variable_value(output.string(), false)});
    }
}

bool readSeccfgProfile(RazCommandState& state, po::variables_map& options, ProfileKind& kind, std::string& profilePath,
    std::string& optionName)
{
    if (!readSeccfgOptions(state, options, kind, profilePath, optionName))
        return false;
    // Without a profile the file arguments stay as they were typed.
    if (kind != ProfileKind::None)
        adjustProfilePositionals(state, options, profilePath);
    return true;
}

} // namespace cli
