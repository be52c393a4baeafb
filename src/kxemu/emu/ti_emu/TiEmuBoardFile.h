#pragma once

#include <boost/filesystem/path.hpp>

#include <ostream>
#include <string>
#include <vector>

// A TI board-configuration file for a probe described in JSON ("xds:" ports), with the driver settings of
// the device's cores: one settings element per core, in access-port order. The file is created by this
// object alone (exclusive, owner-only, never through a symbolic link) in the temporary directory and
// removed with it; whatever else may come to sit at its path is left alone.
class TiEmuBoardFile
{
public:
    // The probe kind, which picks the device's driver libraries.
    enum AdapterType
    {
        Xds100 = 0,
        Xds110 = 1,
        Xds2xx = 2,
    };

    // A fresh random name in the temporary directory; throws when there is no temporary directory.
    TiEmuBoardFile();
    // The file at exactly this path (tests place things there beforehand).
    explicit TiEmuBoardFile(boost::filesystem::path path);
    TiEmuBoardFile(const TiEmuBoardFile&) = delete;
    TiEmuBoardFile& operator=(const TiEmuBoardFile&) = delete;
    virtual ~TiEmuBoardFile();

    // From {"adapter", "target", "serial_number", "pid", "c29_cores"}: writes the file and sets the driver
    // settings; false with lastError() when the description, the probe or the family is refused or the file
    // cannot be created. Nothing is written then.
    bool create(const std::string& description);
    std::string getGtiSettings() const { return mGtiSettings; }
    const boost::filesystem::path& path() const { return mBoardFile; }
    const std::string& lastError() const { return mLastError; }

    // The probe steps: the probe's header, then the family's device section. False with the reason in
    // lastError() when the version or the family is not supported.
    bool createXds100BoardConfig(int version, std::string family, int productId, const std::string& serialNumber,
                                 const std::vector<int>& c29Cores, std::ostream& out);
    bool createXds110BoardConfig(std::string family, const std::string& serialNumber, bool twoWire,
                                 const std::vector<int>& c29Cores, std::ostream& out);
    bool createXds2xxBoardConfig(std::string family, const std::string& serialNumber,
                                 const std::vector<int>& c29Cores, std::ostream& out);
    // The device section of the family and its driver settings; an empty core list means 1, 2, 3.
    bool addMcuDefinition(AdapterType adapter, const std::string& family, const std::vector<int>& c29Cores,
                          std::ostream& out);

private:
    bool fail(std::string text);
    bool writeFile(const std::string& text);
    void removeOwnFile();

    std::string mLastError;
    boost::filesystem::path mBoardFile;
    std::string mGtiSettings;
    // The file this object made, held open to tell it apart from anything put at the path later; -1: none.
    int mDescriptor = -1;
};
