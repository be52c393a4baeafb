/*
 * File helpers for the tests: reading a whole file, reading a named board fixture the same way,
 * and querying permission bits.
 */
#include "TiEmuTempDirectory.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>

std::string fileText(const boost::filesystem::path& path)
{
    std::ifstream file(path.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string boardFixture(const std::string& name)
{
    const boost::filesystem::path path = boost::filesystem::path(TVX_TEST_DATA_DIR) / "kxemu" / "boards" / name;
    // Checked first because fileText returns an empty string for a missing file, which would pass
    // for an empty fixture.
    if (!boost::filesystem::exists(path))
        throw std::runtime_error("missing fixture " + path.string());
    return fileText(path);
}

unsigned fileMode(const boost::filesystem::path& path)
{
    struct stat status{};
    // A failed query gives 0, the same as a file without any permission bits.
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}
