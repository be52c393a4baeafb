// Flat binary, loaded at address 0, to Intel hex with 32-byte records: the counterpart of
// `srec_cat in.bin -Binary -o out.hex -Intel -Output_Block_Size=32`.
#include "DriverFiles.h"

#include "image/FileContent.h"
#include "image/HexData.h"
#include "image/ProgData.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return driverFailure(argv[0], "usage: bench_bin_to_hex <in.bin> <out.hex>");
    std::string content;
    if (!readFileContent(argv[1], content))
        return driverFailure(argv[0], "Unable to read input.");
    ProgData image(true, 1);
    if (!image.addSegment(0, std::vector<uint8_t>(content.begin(), content.end())))
        return driverFailure(argv[0], "Input does not fit the address space.");
    content.clear();
    content.shrink_to_fit();
    const std::string text = HexData::encode(image);
    return writeDriverOutput(argv[2], text.data(), text.size()) ? 0 : 1;
}
