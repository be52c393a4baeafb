/*
 * Puts a directory tree in place at a target, by copying or by a symbolic link. The copy walks the
 * source and rebuilds each relative path under the target; installing is that copy plus a message,
 * and linking falls back on it when no link can be made. Failures of the file operations arrive as
 * error codes and become message texts, and a copy that stops early leaves what it has already
 * written.
 */
#include "torvex/agent/register/SkillFiles.h"

#include "torvex/agent/register/HostConfigFiles.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

namespace hostconfig {

namespace {

namespace fs = boost::filesystem;

// Follows links, and answers false for a path that is missing or cannot be examined.
bool isDirectory(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::is_directory(path, ec);
}

} // namespace

bool copyTree(std::string& error, const fs::path& source, const fs::path& target)
{
    if (!isDirectory(source))
    {
        error = (boost::format("Missing packaged files: %1%") % quotedPath(source)).str();
        return false;
    }
    boost::system::error_code ec;
    fs::recursive_directory_iterator walk(source, fs::directory_options::none, ec);
    if (ec)
    {
        error = (boost::format("Unable to read %1%: %2%") % quotedPath(source) % ec.message()).str();
        return false;
    }
    // A failed increment can also end the walk, with `ec` still set, so the code is tested again
    // after the loop.
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(ec))
    {
        if (ec)
            break;
        const fs::path entry = walk->path();
        // Computed from the path text alone: with source /p/skill and target /h/skills, the entry
        // /p/skill/torvex/SKILL.md goes to /h/skills/torvex/SKILL.md.
        const fs::path relative = entry.lexically_relative(source);
        if (relative.empty())
        {
            error = (boost::format("Unable to resolve %1%: %2%") % quotedPath(entry) % "it lies outside the source")
                        .str();
            return false;
        }
        const fs::path destination = target / relative;
        if (isDirectory(entry))
        {
            fs::create_directories(destination, ec);
            if (ec)
            {
                error = (boost::format("Unable to create %1%: %2%") % quotedPath(destination) % ec.message()).str();
                return false;
            }
            continue;
        }
        // This code can be dropped because a missing parent makes the copy below fail, and that
        // failure is reported.
        boost::system::error_code ignored;
        fs::create_directories(destination.parent_path(), ignored);
        fs::copy_file(entry, destination, fs::copy_options::overwrite_existing, ec);
        if (ec)
        {
            error = (boost::format("Unable to copy %1%: %2%") % quotedPath(destination) % ec.message()).str();
            return false;
        }
    }
    if (ec)
    {
        error = (boost::format("Unable to read %1%: %2%") % quotedPath(source) % ec.message()).str();
        return false;
    }
    return true;
}

bool installSkill(std::string& error, const fs::path& skillTree, const fs::path& hostDirectory, std::ostream& out)
{
    const fs::path skills = hostDirectory / "skills";
    if (!copyTree(error, skillTree, skills))
        return false;
    // Printed only after the whole copy succeeded; the path assumes that the tree has a "torvex"
    // directory at its top.
    out << "Installed torvex skill: " << quotedPath(skills / "torvex" / "SKILL.md") << std::endl;
    return true;
}

bool linkSkill(std::string& error, const fs::path& source, const fs::path& target, std::ostream& out)
{
    // Tested before the target is touched, so a missing source does not cost the project its
    // existing skill.
    if (!isDirectory(source))
    {
        error = (boost::format("Missing packaged skill: %1%") % quotedPath(source)).str();
        return false;
    }
    boost::system::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A link goes by itself, never what it points to. What cannot be removed makes the link fail below.
    if (fs::symlink_status(target, ec).type() != fs::file_not_found)
        fs::remove_all(target, ec);
    // The link stores `source` as given, so a relative path would be resolved from the link's own
    // directory.
    fs::create_directory_symlink(source, target, ec);
    if (!ec)
        return true;
    // A copy does not follow later edits of the source as a link does, hence the advice to run the
    // command again.
    out << "Note: could not symlink skill (" << ec.message() << "); copying instead." << std::endl;
    out << "      Re-run 'register --dev' after editing the skill." << std::endl;
    return copyTree(error, source, target);
}

} // namespace hostconfig
