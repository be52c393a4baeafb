// Flat binary, loaded at address 0, to Intel hex with 32-byte records: the counterpart of
// `srec_cat in.bin -Binary -o out.hex -Intel -Output_Block_Size=32`.
#include "DriverFiles.h"

#include "image/ByteBlock.h"
#include "image/HexData.h"
#include "image/ProgData.h"

#include <fstream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
        return driverFailure(argv[0], "usage: bench_bin_to_hex <in.bin> <out.hex>");
    // Read straight into the segment's bytes: a copy of the image would cost a fifth of the run.
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in)
        return driverFailure(argv[0], "Unable to read input.");
    std::vector<uint8_t> content;
    reserveAdvised(content, static_cast<size_t>(in.tellg()));
    content.resize(content.capacity());
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size())))
        return driverFailure(argv[0], "Unable to read input.");
    ProgData image(true, 1);
    if (!image.addSegment(0, std::move(content)))
        return driverFailure(argv[0], "Input does not fit the address space.");
    // The text goes to the file as it is made: only the image is held whole.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!out || !HexData::encode(image, out))
        return driverFailure(argv[0], std::string("Unable to write ") + argv[2]);
    out.close();
    return out ? 0 : driverFailure(argv[0], std::string("Unable to write ") + argv[2]);
}
