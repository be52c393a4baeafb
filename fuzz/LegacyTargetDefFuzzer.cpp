// Legacy `raz-data` target descriptions (`LegacyTargetDefReader::load`); the Lua lines made from a
// description are then run, wrapped as the legacy package reader wraps them, in a sandbox that turns any
// reach for `os`, `io` or `load` into a fault. A failed load must name its error.
#include "LuaSandbox.h"

#include "torvex/targets/LegacyTargetDefReader.h"
#include "utils/LuaLiteral.h"

#include <cstdint>

namespace {

const char kChip[] = "local RAZ={}\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n"
                     "  chip:setArchitecture('c28x', 2, true)\n  db:addChip('fuzz-chip', chip)\nend\nreturn RAZ\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768)
        return 0;
    LegacyTargetDefReader target;
    if (!target.load(std::string(reinterpret_cast<const char*>(data), size)))
    {
        if (target.getLastError().empty())
            abort();
        return 0;
    }
    LegacyTargetDefReader::BootRecord record;
    target.getBootRecord(record);
    const std::string script = "local RAZ={}\nfunction RAZ.registerTargets(db)\n  local target = db:newTarget('fuzz-chip')\n"
                               + target.getTargetDefScript() + "  db:addTarget("
                               + luaStringLiteral(target.getTargetName()) + ", target)\nend\nreturn RAZ\n";
    auto reader = fuzzlua::sandboxedReader();
    if (!reader->addDefinitions(kChip))
        abort();
    if (fuzzlua::runSandboxed(*reader, script))
    {
        std::string json;
        reader->getTargetDef(target.getTargetName(), json);
    }
    return 0;
}
