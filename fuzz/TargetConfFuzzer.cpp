// Lua target configuration texts in the embedded reader. The reader has no seam for an allocator or a
// hook, so the limits are set from inside the interpreter before the text runs: an instruction budget
// through a count hook, no way out to the system (os, io, files, C modules), and a bounded string.rep.
// Single allocations are capped by the sanitizer (see __asan_default_options), so a growing string ends
// in Lua's own "not enough memory" error. Texts are capped at 4 KiB.
#include "torvex/targets/TargetConfReader.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=32";
}

namespace {

const char* const kSandbox = R"lua(
local sethook, fail = debug.sethook, error
local budget = 200000
sethook(function()
    budget = budget - 1000
    if budget < 0 then fail("instruction budget spent") end
end, "", 1000)
local function refused() fail("not allowed here") end
os = setmetatable({}, { __index = function() return refused end })
io = { stdout = { write = function() end }, write = function() end }
print = function() end
dofile, loadfile, debug = refused, refused, nil
package.loadlib = refused
package.cpath = ""
package.path = ""
package.searchers = { package.searchers[1] }
local rep = string.rep
string.rep = function(text, count, separator)
    if type(count) == "number" and count * (#tostring(text) + 1) > 65536 then fail("string too long") end
    return rep(text, count, separator)
end
return {}
)lua";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    TargetConfReader reader({}, "/nonexistent");
    if (!reader.loadDefinitions())
        __builtin_trap(); // the embedded module itself must always run
    reader.addDefinitions(kSandbox);
    reader.addDefinitions(std::string(reinterpret_cast<const char*>(data), size));

    std::vector<std::string> names;
    if (reader.getChipDefList(names))
        for (const auto& name : names)
        {
            std::string json;
            reader.getChipDef(name, json);
        }
    names.clear();
    if (reader.getTargetDefList(names))
        for (const auto& name : names)
        {
            bool littleEndian = false;
            bool lauIsByte = false;
            reader.getTargetArch(name, littleEndian, lauIsByte);
        }
    return 0;
}
