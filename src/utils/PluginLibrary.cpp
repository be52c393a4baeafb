/*
 * Finds a plug-in file, loads it through the dynamic loader and looks up its symbols. Both ways of
 * opening first close the library held so far and clear the old error, then check the name, and
 * leave either a handle or an error text. The default search starts from the directory of the
 * binary that contains this code, which is worked out at run time.
 */
#include "utils/PluginLibrary.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

// "a.so" gives ".", "/a.so" gives "/" and "/opt/x/a.so" gives "/opt/x".
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastLoaderError()
{
    const char* text = dlerror();
    return text ? text : "unknown dynamic loader error";
}

bool fileExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

} // namespace

std::string PluginLibrary::ownBinaryDirectory()
{
    Dl_info info{};
    link_map* map = nullptr;
    // Its address lies inside the binary that holds this code, so the loader can tell which
    // program or shared library that is.
    static const int anchor = 0;
    if (dladdr1(&anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && map && map->l_name &&
        map->l_name[0] != '\0')
        return directoryOf(map->l_name);

    // The main program has no name in its link map.
    char path[PATH_MAX];
    // readlink writes no terminator, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return ".";
    return directoryOf(std::string(path, std::size_t(length)));
}

std::vector<std::string> PluginLibrary::defaultSearchDirectories()
{
    const std::string own = ownBinaryDirectory();
    return {own, own + "/plugins"};
}

bool PluginLibrary::open(const std::string& fileName)
{
    return open(fileName, defaultSearchDirectories());
}

bool PluginLibrary::open(const std::string& fileName, const std::vector<std::string>& directories)
{
    close();
    mError.clear();
    // An empty name would give the main program's handle, and a name with a directory would leave the
    // search; neither is a plug-in file name.
    if (fileName.empty())
    {
        mError = "no plug-in file name";
        return false;
    }
    if (fileName.find('/') != std::string::npos)
    {
        mError = fileName + ": a plug-in file name carries no directory";
        return false;
    }

    // Stays a bare name when no directory has the file; dlopen then does its own search, which it
    // skips for a path with a slash.
    std::string path = fileName;
    for (const auto& directory : directories)
    {
        const std::string candidate = directory + "/" + fileName;
        if (fileExists(candidate))
        {
            // The first existing file decides: if it fails to load, later directories are not
            // tried.
            path = candidate;
            break;
        }
    }

    // Drops an error left by an earlier loader call, so that the text read after a failure belongs
    // to this dlopen.
    dlerror();
    mHandle = dlopen(path.c_str(), RTLD_LAZY);
    if (!mHandle)
    {
        mError = lastLoaderError();
        return false;
    }
    return true;
}

bool PluginLibrary::openInDirectory(const std::string& directory, const std::string& fileName)
{
    close();
    mError.clear();
    if (fileName.empty() || fileName.find('/') != std::string::npos)
    {
        mError = "not a plug-in file name: " + fileName;
        return false;
    }
    // A path with a slash keeps dlopen from searching anywhere else.
    const std::string path = (directory.empty() ? std::string(".") : directory) + "/" + fileName;
    dlerror();
    mHandle = dlopen(path.c_str(), RTLD_LAZY);
    if (!mHandle)
    {
        mError = lastLoaderError();
        return false;
    }
    return true;
}

// Clearing the handle makes a second call harmless. Addresses obtained from symbol() must not be
// used once the library is unloaded.
void PluginLibrary::close()
{
    if (mHandle)
        dlclose(mHandle);
    mHandle = nullptr;
}

void* PluginLibrary::symbol(const char* name) const
{
    // With glibc a null handle means RTLD_DEFAULT, so dlsym would search the whole process instead
    // of reporting nothing.
    if (!mHandle)
        return nullptr;
    return dlsym(mHandle, name);
}

void* PluginLibrary::symbol(const char* name, std::string& error) const
{
    if (!mHandle)
    {
        error = "no plug-in library is open";
        return nullptr;
    }
    // Cleared first, so that the text below concerns this lookup. `error` is left as it was when
    // the symbol is found.
    dlerror();
    void* address = dlsym(mHandle, name);
    if (!address)
        error = lastLoaderError();
    return address;
}
