// Security-configuration profiles, Lua text from outside, through the generator: the restricted
// environment, the budget of instructions and memory, every check of the configuration model, the
// peripheral grants, region placement, block encoding and the reflash guard, then the device queries on
// the same generator. Texts are capped at 8 KiB.
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8193)
        return 0;
    const uint8_t options = data[0];
    TiC29SeccfgGenerator generator;
    if (!generator.init())
        std::abort();
    generator.setSsuModeOverride(options & 0x3);
    static const char* const routes[] = {"", "hs-se", "hs-fs", "elsewhere"};
    generator.setRoute(routes[(options >> 2) & 0x3]);
    generator.setDefaultRoute(routes[(options >> 4) & 0x3]);
    if (options & 0x40)
        generator.setDevice("29P32xSJ1");
    if (options & 0x80)
        generator.setReviewOnly(true);

    const bool generated = generator.generateFromScript(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::vector<uint8_t> image;
    // A generation ends with three whole blocks or an error; a refusal by the reflash guard keeps the blocks
    // it judged.
    for (const char* cpu : {"CPU1", "CPU2", "CPU3"})
    {
        const bool present = generator.getSeccfg(cpu, image);
        if ((generated && !present) || (present && image.size() != 2048))
            std::abort();
    }
    // Whatever the profile did, the engine's own queries must still answer.
    std::vector<std::string> names;
    if (!generator.getPeripheralNames(names) || names.size() != 238)
        std::abort();
    SecurityFlasherFootprint footprint;
    generator.getFlasherFootprint("", false, footprint);
    return 0;
}
