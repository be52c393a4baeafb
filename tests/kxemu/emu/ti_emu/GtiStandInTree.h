#pragma once

#include "GtiStandInDevice.h"

#include <rapidjson/document.h>

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

class EmuPort;

// A temporary ccs_base tree (common/uscif, common/bin, emulation/drivers) holding copies of the stand-in
// GTI driver. Every copy is a new file, so the dynamic loader maps it as a new object with its own state;
// but a path once loaded keeps its object for the process's life, so a test that needs another variant
// under the same name makes another tree.
// The tree's control file steers the copies (GTI_STAND_IN_CONTROL points at it while the tree lives) and
// their log of calls is read back here. Removed with everything in it at destruction.
class GtiStandInTree
{
public:
    GtiStandInTree();
    GtiStandInTree(const GtiStandInTree&) = delete;
    GtiStandInTree& operator=(const GtiStandInTree&) = delete;
    ~GtiStandInTree();

    const boost::filesystem::path& root() const { return mRoot; }
    std::string driversDir() const;
    std::string uscifDir() const;
    std::string commonBinDir() const;

    // Copies the stand-in variant ("full", "fallback", "minimal", "unrequired") as drivers/<fileName>.
    void addDriver(const std::string& fileName, const std::string& variant = "full");
    // Copies the empty support library as drivers/libprsc.so.
    void addSupportLibrary();
    // Replaces the control settings with this JSON object; the log file is always set.
    void control(const std::string& json);
    // A file in the tree with this text; its path.
    std::string writeFile(const std::string& name, const std::string& text) const;

    // The logged calls, oldest first; with an entry name only the calls of that entry.
    std::vector<rapidjson::Document> calls(const std::string& entry = "") const;
    std::size_t count(const std::string& entry) const { return calls(entry).size(); }

    // The directory of the built stand-in variants.
    static boost::filesystem::path standInDirectory();

private:
    boost::filesystem::path mRoot;
};

// While it lives, `device` is the memory of the cores that the tree's drivers/<fileName> initialises under
// `coreName`: their reads, writes (16-bit units) and runs reach it. The driver is opened by the path the
// plug-in opens it by, so that both share its one object.
class GtiStandInAttachment
{
public:
    GtiStandInAttachment(const GtiStandInTree& tree, const std::string& fileName, std::string coreName, EmuPort& device);
    ~GtiStandInAttachment();
    GtiStandInAttachment(const GtiStandInAttachment&) = delete;
    GtiStandInAttachment& operator=(const GtiStandInAttachment&) = delete;

private:
    std::string mCoreName;
    GtiStandInDevice mRecord{};
    void* mLibrary = nullptr;
    GtiStandInAttach mAttach = nullptr;
};
