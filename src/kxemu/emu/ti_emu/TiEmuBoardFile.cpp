// The board file's life: the probe description read and checked, the probe step chosen, and the file
// created for this process alone and removed with the object.
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"

#include "image/JsonParse.h"
#include "image/Logging.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <cerrno>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

constexpr rapidjson::SizeType kMaxC29Cores = 64;

// The probe description of an "xds:" port.
struct ProbeDescription
{
    std::string adapter;
    std::string target;
    std::string serialNumber;
    int productId = 0;
    std::vector<int> c29Cores;
};

const rapidjson::Value* memberOf(const rapidjson::Value& object, const char* name)
{
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::string requiredText(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = memberOf(object, name);
    if (!value)
        throw std::runtime_error(str(boost::format("the member '%1%' is missing") % name));
    if (!value->IsString())
        throw std::runtime_error(str(boost::format("the member '%1%' is not a string") % name));
    return std::string(value->GetString(), value->GetStringLength());
}

int integerOf(const rapidjson::Value& value, const char* what)
{
    if (!value.IsInt())
        throw std::runtime_error(str(boost::format("%1% is not an integer") % what));
    return value.GetInt();
}

// The serial number becomes a line of the driver's configuration: a line break or any other control
// character in it would add lines of the sender's choosing.
void checkSerialNumber(const std::string& serialNumber)
{
    for (const char c : serialNumber)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw std::runtime_error("the member 'serial_number' holds a control character");
}

ProbeDescription readDescription(const std::string& text)
{
    rapidjson::Document document;
    if (!parseJson(document, text))
        throw std::runtime_error(jsonErrorText(document));
    if (!document.IsObject())
        throw std::runtime_error("the description is not a JSON object");

    ProbeDescription description;
    description.adapter = requiredText(document, "adapter");
    description.target = requiredText(document, "target");
    if (memberOf(document, "serial_number"))
        description.serialNumber = requiredText(document, "serial_number");
    checkSerialNumber(description.serialNumber);
    if (const rapidjson::Value* pid = memberOf(document, "pid"))
        description.productId = integerOf(*pid, "the member 'pid'");
    if (const rapidjson::Value* cores = memberOf(document, "c29_cores"))
    {
        if (!cores->IsArray())
            throw std::runtime_error("the member 'c29_cores' is not an array");
        // Every core becomes an access port with a driver of its own; a device has a handful.
        if (cores->Size() > kMaxC29Cores)
            throw std::runtime_error(str(boost::format("the member 'c29_cores' lists more than %1% cores") % kMaxC29Cores));
        for (const auto& core : cores->GetArray())
            description.c29Cores.push_back(integerOf(core, "an element of 'c29_cores'"));
    }
    return description;
}

std::string upperCase(std::string text)
{
    const std::locale locale;
    for (char& c : text)
        c = std::toupper(c, locale);
    return text;
}

bool writeAll(int descriptor, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += std::size_t(count);
    }
    return true;
}

} // namespace

TiEmuBoardFile::TiEmuBoardFile() : mBoardFile(fs::temp_directory_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%")) {}

TiEmuBoardFile::TiEmuBoardFile(fs::path path) : mBoardFile(std::move(path)) {}

TiEmuBoardFile::~TiEmuBoardFile()
{
    removeOwnFile();
}

bool TiEmuBoardFile::fail(std::string text)
{
    mLastError = std::move(text);
    return false;
}

bool TiEmuBoardFile::create(const std::string& descriptionText)
{
    ProbeDescription description;
    try
    {
        description = readDescription(descriptionText);
    }
    catch (const std::exception& error)
    {
        return fail(str(boost::format("Unable to parse configuration (%1%.)") % error.what()));
    }

    const std::string adapter = upperCase(description.adapter);
    std::ostringstream text;
    bool written = false;
    if (adapter == "XDS100V1" || adapter == "XDS100V2")
        written = createXds100BoardConfig(adapter == "XDS100V1" ? 1 : 2, description.target,
                                          description.productId ? description.productId : 0xA6D0,
                                          description.serialNumber, description.c29Cores, text);
    else if (adapter == "XDS100V3")
        written = createXds100BoardConfig(3, description.target, description.productId ? description.productId : 0xA6D1,
                                          description.serialNumber, description.c29Cores, text);
    else if (adapter == "XDS110" || adapter == "XDS110-2W")
        written = createXds110BoardConfig(description.target, description.serialNumber, adapter == "XDS110-2W",
                                          description.c29Cores, text);
    else if (adapter == "XDS200" || adapter == "XDS220" || adapter == "XDS2XX")
        written = createXds2xxBoardConfig(description.target, description.serialNumber, description.c29Cores, text);
    else
        return fail(str(boost::format("Unsupported adapter '%1%'.") % adapter));

    if (!written)
    {
        // The probe step's own reason goes to the log; the caller sees which probe was refused.
        Logging() << mLastError;
        return fail(str(boost::format("Unable to create a board file for '%1%'.") % adapter));
    }
    return writeFile(text.str());
}

bool TiEmuBoardFile::writeFile(const std::string& text)
{
    removeOwnFile();
    const std::string path = mBoardFile.string();
    // Only a file made here and now: whatever already sits at the path (a file, a link planted in the shared
    // temporary directory) is neither followed nor overwritten.
    mDescriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mDescriptor < 0)
        return fail(str(boost::format("Unable to create a board file: '%1%'.") % path));
    if (writeAll(mDescriptor, text))
        return true;
    removeOwnFile();
    return fail(str(boost::format("Unable to create a board file: '%1%'.") % path));
}

void TiEmuBoardFile::removeOwnFile()
{
    if (mDescriptor < 0)
        return;
    // The descriptor stays open until here so that the file's inode cannot be reused by another file put at
    // the path: the same device and inode then mean the same file.
    struct stat own
    {
    };
    struct stat current
    {
    };
    if (::fstat(mDescriptor, &own) == 0 && ::lstat(mBoardFile.c_str(), &current) == 0 && own.st_dev == current.st_dev &&
        own.st_ino == current.st_ino)
        ::unlink(mBoardFile.c_str());
    ::close(mDescriptor);
    mDescriptor = -1;
}
