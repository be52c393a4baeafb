#pragma once

#include <string>
#include <vector>

// One plug-in shared object opened by its bare file name ("libKx" + module name + ".so") with lazy binding.
// It is looked for in the directory of the binary that holds this code, then in the "plugins" directory
// beside it, and last through the dynamic loader's own search (run path, LD_LIBRARY_PATH). Failures keep
// the dynamic loader's error text.
//
// The destructor does not close the library: objects made by the plug-in may outlive this handle, and
// their code must stay mapped. Owners that may unload call close() themselves.
class PluginLibrary
{
public:
    PluginLibrary() = default;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool open(const std::string& fileName);
    // The same search over the given directories before the dynamic loader's own.
    bool open(const std::string& fileName, const std::vector<std::string>& directories);
    // Only the file of that name in that directory, without any fallback search: a host that must use
    // the library installed beside it, never another copy on the loader's path.
    bool openInDirectory(const std::string& directory, const std::string& fileName);
    void close();

    bool isOpen() const { return mHandle != nullptr; }
    // The address of an exported symbol, or nullptr when the library lacks it (or is not open).
    void* symbol(const char* name) const;
    // The same; when the symbol is missing, `error` receives the dynamic loader's text.
    void* symbol(const char* name, std::string& error) const;
    template <typename Function>
    Function function(const char* name) const
    {
        return reinterpret_cast<Function>(symbol(name));
    }
    template <typename Function>
    Function function(const char* name, std::string& error) const
    {
        return reinterpret_cast<Function>(symbol(name, error));
    }
    // Why the last open failed, in the dynamic loader's words.
    const std::string& errorText() const { return mError; }

    // The binary holding this code (program or shared library) and its "plugins" subdirectory.
    static std::vector<std::string> defaultSearchDirectories();
    static std::string ownBinaryDirectory();

private:
    void* mHandle = nullptr;
    std::string mError;
};
