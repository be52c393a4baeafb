#include "torvex/impl/EngineSettings.h"

#include "utils/HomeDirectory.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// Keys in the order a new file lists them, with their defaults (uuid is made when missing).
const std::pair<const char*, const char*> kDefaults[] = {
    {"uuid", ""},
    {"ccs-base-path", ""},
    {"xds110-auto-update", "on"},
    {"pkcs11-providers", ""},
};

std::string newInstallationId()
{
    return boost::uuids::to_string(boost::uuids::random_generator()());
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}

} // namespace

EngineSettings& EngineSettings::instance()
{
    static EngineSettings settings = [] {
        EngineSettings loaded;
        loaded.load();
        return loaded;
    }();
    return settings;
}

void EngineSettings::load()
{
    const auto home = findHomeDirectory();
    mPath = home ? home->string() : std::string();
    mTree.clear();
    mMemoryOnly = false;
    mDirty = false;
    applyDefaults();

    boost::system::error_code error;
    if (mPath.empty() || !fs::is_directory(mPath, error))
    {
        mMemoryOnly = true;
        return;
    }
    const fs::path file = fs::path(mPath) / kFileName;
    mPath = file.string();

    if (fs::symlink_status(file, error).type() != fs::file_not_found)
    {
        try
        {
            boost::property_tree::ptree read;
            boost::property_tree::read_ini(mPath, read);
            mTree = std::move(read);
            applyDefaults();
        }
        catch (const boost::property_tree::ptree_error&)
        {
            // Unreadable or broken: keep the user's file aside rather than lose its values. When even that
            // fails, run on the defaults and never write over the file.
            fs::rename(file, fs::path(mPath + kSetAsideSuffix), error);
            if (error)
            {
                mMemoryOnly = true;
                return;
            }
        }
    }

    if (fs::symlink_status(file, error).type() == fs::file_not_found)
    {
        mDirty = true;
        if (!save())
        {
            mTree.put("uuid", "");
            mMemoryOnly = true;
            mDirty = false;
        }
    }
}

void EngineSettings::applyDefaults()
{
    for (const auto& [key, value] : kDefaults)
    {
        if (!mTree.get_child_optional(key))
            mTree.put(key, std::string(key) == "uuid" ? newInstallationId() : std::string(value));
    }
}

bool EngineSettings::save()
{
    if (mMemoryOnly || !mDirty)
        return true;
    if (!writeFile())
        return false;
    mDirty = false;
    return true;
}

bool EngineSettings::writeFile()
{
    std::ostringstream text;
    try
    {
        boost::property_tree::write_ini(text, mTree);
    }
    catch (const boost::property_tree::ptree_error&)
    {
        return false;
    }

    // A link to the file is kept: its target is what gets replaced.
    boost::system::error_code error;
    fs::path target = mPath;
    if (fs::is_symlink(target, error))
    {
        target = fs::canonical(target, error);
        if (error)
            return false;
    }
    // A file the user made read-only stays as it is, even for a user who could replace it.
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return false;

    // Written beside the file and renamed over it: a crash or a full disk leaves the old file whole.
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    const mode_t mode = exists ? (existing.st_mode & 07777) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, text.str()) && ::fsync(fd) == 0;
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> EngineSettings::lookup(const std::string& name) const
{
    if (name.empty())
        return std::nullopt;
    const auto child = mTree.get_child_optional(name);
    // A section is no setting.
    if (!child || !child->empty())
        return std::nullopt;
    return child->data();
}

std::string EngineSettings::get(const std::string& name, const std::string& fallback) const
{
    return lookup(name).value_or(fallback);
}

void EngineSettings::put(const std::string& name, const std::string& value)
{
    mTree.put(name, value);
    mDirty = true;
}
