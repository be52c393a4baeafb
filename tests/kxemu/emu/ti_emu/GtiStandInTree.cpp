/*
 * Builds a throwaway directory tree of copied driver libraries, steers them through a JSON file
 * named by an environment variable, and reads their call log back. Each control() forces the log
 * path to calls.jsonl in the same tree, the file that calls() parses. An attachment opens one of
 * the copies, which must have been added first, and hands it a record of callbacks that forward
 * reads, writes and runs to an EmuPort. The environment variable is process-wide, so it names the
 * tree whose control() ran last.
 */
#include "GtiStandInTree.h"

#include "emu/EmuPort.h"
#include "image/JsonParse.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <dlfcn.h>

namespace fs = boost::filesystem;

namespace {

const char* const kControlVariable = "GTI_STAND_IN_CONTROL";

void copyFile(const fs::path& from, const fs::path& to)
{
    if (!fs::exists(from))
        throw std::runtime_error("stand-in not built: " + from.string());
    // A new file, never a rewrite of one the dynamic loader may have mapped.
    fs::remove(to);
    fs::copy_file(from, to);
}

// The probe's memory calls carry at most this many 16-bit units.
constexpr std::uint32_t kMaxUnits = std::numeric_limits<unsigned short>::max();

bool readDevice(void* context, std::uint32_t address, std::uint32_t* values, std::uint32_t count)
{
    // The port takes its count as unsigned short: 65536 would wrap to 0 in the cast below, so
    // larger requests are refused whole.
    if (count > kMaxUnits)
        return false;
    std::vector<unsigned short> units(count);
    if (!static_cast<EmuPort*>(context)->readMemory(address, units.data(), static_cast<unsigned short>(count)))
        return false;
    // Widens each unit to 32 bits; a failed read returns earlier and leaves the caller's buffer
    // untouched.
    std::copy(units.begin(), units.end(), values);
    return true;
}

bool writeDevice(void* context, std::uint32_t address, const std::uint32_t* values, std::uint32_t count)
{
    if (count > kMaxUnits)
        return false;
    // Narrowing keeps the low 16 bits of each value: 0x12345 is written as 0x2345.
    std::vector<unsigned short> units(values, values + count);
    return static_cast<EmuPort*>(context)->writeMemory(address, units.data(), static_cast<unsigned short>(count));
}

void ranDevice(void* context)
{
    static_cast<EmuPort*>(context)->run();
}

} // namespace

GtiStandInTree::GtiStandInTree() : mRoot(fs::temp_directory_path() / fs::unique_path("gti-ccs-base-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mRoot / "common" / "uscif");
    fs::create_directories(mRoot / "common" / "bin");
    fs::create_directories(mRoot / "emulation" / "drivers");
    // Needs the root directory to exist already; it writes the first control file and sets the
    // variable.
    control("{}");
}

GtiStandInTree::~GtiStandInTree()
{
    unsetenv(kControlVariable);
    // The error_code overload reports failure without throwing, which a destructor must not do.
    boost::system::error_code ignored;
    fs::remove_all(mRoot, ignored);
}

std::string GtiStandInTree::driversDir() const
{
    return (mRoot / "emulation" / "drivers").string();
}

std::string GtiStandInTree::uscifDir() const
{
    return (mRoot / "common" / "uscif").string();
}

std::string GtiStandInTree::commonBinDir() const
{
    return (mRoot / "common" / "bin").string();
}

fs::path GtiStandInTree::standInDirectory()
{
    return GTI_STAND_IN_DIR;
}

void GtiStandInTree::addDriver(const std::string& fileName, const std::string& variant)
{
    copyFile(standInDirectory() / ("libgti_" + variant + ".so"), fs::path(driversDir()) / fileName);
}

void GtiStandInTree::addSupportLibrary()
{
    copyFile(standInDirectory() / "libgti_prsc.so", fs::path(driversDir()) / "libprsc.so");
}

void GtiStandInTree::control(const std::string& json)
{
    rapidjson::Document settings;
    if (!parseJson(settings, json) || !settings.IsObject())
        throw std::runtime_error("control settings are not a JSON object: " + json);
    const std::string log = (mRoot / "calls.jsonl").string();
    // AddMember does not replace an existing name, so a caller's own "log" has to go first or the
    // object would hold two.
    settings.RemoveMember("log");
    settings.AddMember("log", rapidjson::Value(log.c_str(), settings.GetAllocator()), settings.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    settings.Accept(writer);
    setenv(kControlVariable, writeFile("control.json", buffer.GetString()).c_str(), 1);
}

std::string GtiStandInTree::writeFile(const std::string& name, const std::string& text) const
{
    const fs::path path = mRoot / name;
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is handed out.
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
    return path.string();
}

std::vector<rapidjson::Document> GtiStandInTree::calls(const std::string& entry) const
{
    std::vector<rapidjson::Document> found;
    // If no log exists yet, the stream fails to open, the loop never runs and the result is empty.
    std::ifstream log((mRoot / "calls.jsonl").string());
    for (std::string line; std::getline(log, line);)
    {
        rapidjson::Document call;
        if (!parseJson(call, line) || !call.IsObject())
            throw std::runtime_error("unreadable log line: " + line);
        if (entry.empty() || call["call"].GetString() == entry)
            found.push_back(std::move(call));
    }
    return found;
}

GtiStandInAttachment::GtiStandInAttachment(const GtiStandInTree& tree, const std::string& fileName,
                                           std::string coreName, EmuPort& device)
    : mCoreName(std::move(coreName))
{
    const std::string path = (fs::path(tree.driversDir()) / fileName).string();
    mLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mLibrary)
        throw std::runtime_error(std::string("cannot open the stand-in driver: ") + dlerror());
    mAttach = reinterpret_cast<GtiStandInAttach>(dlsym(mLibrary, "GTI_STAND_IN_ATTACH_DEVICE"));
    if (!mAttach)
    {
        // The destructor does not run when a constructor throws, so the handle is released here.
        dlclose(mLibrary);
        throw std::runtime_error("the stand-in driver takes no device: " + path);
    }
    // The record borrows mCoreName's characters and the device, so both must outlive the
    // attachment's use by the driver.
    mRecord = {mCoreName.c_str(), &device, &readDevice, &writeDevice, &ranDevice};
    mAttach(&mRecord);
}

GtiStandInAttachment::~GtiStandInAttachment()
{
    // Detaches while the library is still open and before mRecord is destroyed, so the driver
    // keeps no pointer to a dead record.
    mAttach(nullptr);
    dlclose(mLibrary);
}
