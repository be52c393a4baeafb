#pragma once

#include <boost/property_tree/ptree.hpp>

#include <optional>
#include <string>

// The user's engine settings, kept in ".tvx_v2_settings.ini" in the home directory (Boost.PropertyTree INI
// dialect). A setting name is a tree path: "key" or "section.key". One instance per process, loaded on
// first use; without a usable home directory the settings live in memory only.
//
// No lock: callers use it from one thread at a time.
class EngineSettings
{
public:
    static constexpr const char* kFileName = ".tvx_v2_settings.ini";
    // Where a file that cannot be read is kept, so that its values are not lost.
    static constexpr const char* kSetAsideSuffix = ".bad";

    // The process-wide settings, loaded at the first call.
    static EngineSettings& instance();

    // Builds the settings from the home directory (see the constructor of a fresh instance).
    void load();
    // Puts every missing key with its default; a missing uuid becomes a new random identifier.
    void applyDefaults();
    // Writes the tree when there is an unsaved change; true when nothing needed writing or the write
    // succeeded. The file is replaced through a temporary file, so it is never left half written.
    bool save();

    // The text of a setting that exists (a leaf of the tree).
    std::optional<std::string> lookup(const std::string& name) const;
    std::string get(const std::string& name, const std::string& fallback) const;
    // Creates the key and its section when missing; marks the settings changed.
    void put(const std::string& name, const std::string& value);

    const std::string& path() const { return mPath; }
    bool memoryOnly() const { return mMemoryOnly; }
    bool dirty() const { return mDirty; }

private:
    bool writeFile();

    std::string mPath;
    boost::property_tree::ptree mTree;
    bool mMemoryOnly = false;
    bool mDirty = false;
};
