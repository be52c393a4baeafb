// Legacy XML chip descriptions (`LegacyChipDefReader::load`); the Lua lines made from a description are
// then run, wrapped as the XML configuration reader wraps them, in a sandbox that turns any reach for
// `os`, `io` or `load` into a fault. A failed load must name its error. Byte 0 picks the default
// architecture; the rest is the XML text.
#include "LuaSandbox.h"

#include "torvex/targets/LegacyChipDefReader.h"
#include "utils/LuaLiteral.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    static const char* const kArchitectures[] = {"", "c28x", "c29x", "arm"};
    LegacyChipDefReader chip;
    if (!chip.load(std::string(reinterpret_cast<const char*>(data + 1), size - 1), kArchitectures[data[0] & 3]))
    {
        if (chip.getLastError().empty())
            abort();
        return 0;
    }
    const std::string script = "local RAZ={}\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n"
                               + chip.getChipDefScript() + "  db:addChip(" + luaStringLiteral(chip.getChipName())
                               + ",chip)\nend\nreturn RAZ\n";
    auto reader = fuzzlua::sandboxedReader();
    if (fuzzlua::runSandboxed(*reader, script))
    {
        std::string json;
        reader->getChipDef(chip.getChipName(), json);
    }
    return 0;
}
