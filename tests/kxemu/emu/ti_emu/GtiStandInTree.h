#pragma once

#include <rapidjson/document.h>

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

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
