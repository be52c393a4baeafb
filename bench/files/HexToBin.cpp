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
    return writeDriverImage(argv[2], *image, 0xFF) ? 0 : 1;
}
