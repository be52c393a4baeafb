/*
 * Turns the entries of a directory into full path strings, reporting failure through the return
 * value.
 */
#include "comm/adapters/SerialPortEnumerator.h"

#include <boost/filesystem/operations.hpp>

namespace {

const char* const kSerialByIdDirectory = "/dev/serial/by-id";

} // namespace

bool SerialPortEnumerator::enumeratePorts(std::vector<std::string>& ports)
{
    return enumeratePorts(kSerialByIdDirectory, ports);
}

bool SerialPortEnumerator::enumeratePorts(const std::string& directory, std::vector<std::string>& ports)
{
    ports.clear();
    boost::system::error_code error;
    boost::filesystem::directory_iterator entry(directory, error);
    const boost::filesystem::directory_iterator end;
    // Opening and advancing share one error code, so either failure ends the loop; an empty
    // directory gives true and no ports.
    while (!error && entry != end)
    {
        ports.push_back(directory + "/" + entry->path().filename().string());
        entry.increment(error);
    }
    return !error;
}
