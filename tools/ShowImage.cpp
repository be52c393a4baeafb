// Developer tool behind the run command: reads a program image and prints its segments.
#include "image/ProgData.h"
#include "utils/ReservedStdout.h"

#include <iostream>

// Returns 2 for a wrong argument count, 1 when the image cannot be read and 0 once it is printed.
int main(int argc, char** argv)
{
    // Comes first, so that stray prints while reading the image go to standard error and only the
    // report stream reaches the real standard output.
    redirectStdoutForReport();
    if (argc != 2)
    {
        std::cerr << "usage: tvx-show-image <image.hex|image.out|image.elf>\n";
        return 2;
    }
    const boost::filesystem::path path(argv[1]);
    std::string error;
    boost::shared_ptr<ProgData> image = path.extension() == ".hex" || path.extension() == ".HEX"
                                            ? ProgData::getFromHexFile(path, true, 1, error)
                                            : ProgData::getFromBinaryFile(path, error);
    if (!image)
    {
        std::cerr << path.string() << ": " << error << "\n";
        return 1;
    }
    image->printAll(reportStream(), 10);
    reportStream().flush();
    return 0;
}
