#pragma once

#include <string>
#include <vector>

// One TI debug probe found by probe discovery, with the port texts under which the engine reaches it.
struct ProbeInfo
{
    std::string adapter; // "xds110", "xds100" or "xds2xx"
    std::string serialNumber;
    std::string name;
    std::string version;
    std::string mode;
    std::string port; // the first of portOptions
    std::vector<std::string> portOptions;
};
