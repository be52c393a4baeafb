// Intel hex file to flat binary, gaps filled with 0xFF: the counterpart of
// `srec_cat in.hex -Intel -o out.bin -Binary`.
#include "DriverFiles.h"

#include "image/ProgData.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return driverFailure(argv[0], "usage: bench_hex_to_bin <in.hex> <out.bin>");
    std::string error;
    const auto image = ProgData::getFromHexFile(argv[1], true, 1, error);
    if (!image)
        return driverFailure(argv[0], error);
    const std::vector<uint8_t> bytes = image->getAsSingleBinaryBlock(0xFF);
    return writeDriverOutput(argv[2], reinterpret_cast<const char*>(bytes.data()), bytes.size()) ? 0 : 1;
}
