#pragma once

#include <string>
#include <vector>

// Lists the host's serial ports by the stable names the Linux device manager keeps in "/dev/serial/by-id".
class SerialPortEnumerator
{
public:
    SerialPortEnumerator() = default;
    ~SerialPortEnumerator() = default;

    // Empties `ports`, then appends the full path of each entry (the links themselves, unresolved) in
    // directory order. False when the directory cannot be opened or read; entries read before stay.
    static bool enumeratePorts(std::vector<std::string>& ports);
    // The same over any directory.
    static bool enumeratePorts(const std::string& directory, std::vector<std::string>& ports);
};
