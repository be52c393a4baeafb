#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One access-protection row in use, decoded.
struct SecurityAprEntry
{
    int index = 0;             // row 0 to 63
    uint32_t start = 0;        // first address
    uint32_t end = 0;          // last address, inclusive
    int owner_link = 0;        // LINKID
    bool code_region = false;  // XE
    bool locked = false;
    bool committed = false;
    std::vector<int> read;     // links with read access, ascending
    std::vector<int> write;    // links with write access, ascending
    int api_link = -1;         // APILINK when APILINKE is set
};

// The decoded access-protection table of one CPU image.
struct SecurityAprMap
{
    std::string core;
    int apr_active = 0;
    int apr_locked_rows = 0;
    int apr_committed_unused = 0;
    std::vector<SecurityAprEntry> aprs;
};
