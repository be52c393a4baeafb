#pragma once

#include "image/ProgData.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

// Reader of TI COFF executables for the C28x. Initialised text and data sections of program memory
// (page 0) become segments at their load address in 16-bit units; the optional header gives the entry
// point; symbols named "_KxNote_..." point at zero-terminated texts (one character per unit) that
// become notes of the image.
class CoffData
{
public:
    CoffData();
    virtual ~CoffData();

    // Reads a COFF file from the stream, positions counted from 0.
    bool load(std::istream& in);
    bool load(boost::filesystem::path path);
    // Reads the zero-terminated text at the stream's position; fails when the stream fails or reaches
    // `end` before the terminating zero.
    bool getString(std::istream& in, std::streampos end, std::string& text);

    // Absent until a load starts.
    std::unique_ptr<ProgData> mProgData;
    std::string mLastError;

private:
    bool fail(const std::string& text);
};
