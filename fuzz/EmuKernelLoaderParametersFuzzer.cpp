// The parameters of the flasher loaders through a probe ("chip", "settings") from packages, then the image
// preparation (odd segments for the C28x loader). "emu_adapter_ptr" is left out: it names an object of the
// engine in the same process, never package content.
#include "loaders/loader/emu_c29_loader/EmuC29Loader.h"
#include "loaders/loader/emu_loader/EmuLoader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

boost::shared_ptr<ProgData> sampleImage(int lau, std::size_t count)
{
    auto image = boost::make_shared<ProgData>(false, lau);
    image->addSegment(0x1000, std::vector<uint8_t>(count * static_cast<std::size_t>(lau), 0x5A));
    return image;
}

template <typename LoaderClass> void exercise(const char* name, const std::string& text, int lau, std::size_t count)
{
    auto* loader = new LoaderClass();
    loader->setParameter(name, text);
    loader->setProgData(sampleImage(lau, count));
    loader->getMessage();
    loader->destroy();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const char* const names[] = {"chip", "settings", "global", "runmode"};
    const char* name = names[(data[0] >> 1) & 3];
    const std::size_t count = (data[0] >> 3) & 0x1F;
    if ((data[0] & 1) != 0)
        exercise<EmuC29Loader>(name, text, 1, count);
    else
        exercise<EmuLoader>(name, text, 1 + (count & 1), count);
    return 0;
}
