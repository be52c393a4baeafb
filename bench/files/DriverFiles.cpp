#include "DriverFiles.h"

#include <fstream>
#include <iostream>

bool writeDriverOutput(const std::string& path, const char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    if (!out)
    {
        std::cerr << "Unable to write " << path << std::endl;
        return false;
    }
    return true;
}

int driverFailure(const char* program, const std::string& message)
{
    std::cerr << program << ": " << message << std::endl;
    return 1;
}
