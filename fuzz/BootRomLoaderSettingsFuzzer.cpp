// The parameters of the boot-ROM loaders ("settings", "chip") from packages, then the image preparation
// that the settings steer (certificate range, 240x stream).
#include "loaders/loader/ti_c2000_sci_loader/TiC2000SciLoader.h"
#include "loaders/loader/ti_c29_uart_loader/TiC29UartLoader.h"
#include "loaders/loader/ti_stellaris_uart_loader/TiStellarisUartLoader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The two segments leave a gap between them: even at one byte per address, 64 bytes from 0x1000
// end at 0x103F, well short of 0x1100.
boost::shared_ptr<ProgData> sampleImage(int lau)
{
    auto image = boost::make_shared<ProgData>(true, lau);
    image->addSegment(0x1000, std::vector<uint8_t>(64, 0x5A));
    image->addSegment(0x1100, std::vector<uint8_t>(32, 0xA5));
    return image;
}

// The parameter goes in before the image, so the image is prepared under whatever the text set.
// Nothing checks how the text was taken, so a refused one still reaches setProgData. The loader is
// given up through destroy(), not delete.
template <typename LoaderClass> void exercise(const char* name, const std::string& text, int lau)
{
    auto* loader = new LoaderClass();
    loader->setParameter(name, text);
    loader->setProgData(sampleImage(lau));
    loader->getMessage();
    loader->destroy();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Bit 2 and the modulo vary independently enough to reach all six pairs: byte 0 is
    // TiC29UartLoader with "settings", 6 the same loader with "chip", 4 TiStellarisUartLoader with
    // "chip".
    const char* name = (data[0] & 4) != 0 ? "chip" : "settings";
    switch (data[0] % 3)
    {
    case 0:
        exercise<TiC29UartLoader>(name, text, 1);
        break;
    case 1:
        exercise<TiStellarisUartLoader>(name, text, 1);
        break;
    default:
        exercise<TiC2000SciLoader>(name, text, 2);
        break;
    }
    return 0;
}
