/*
 * Narrows a JSON integer or a number text to 32 bits, checking the range before the cast so that
 * 4294967296 is refused instead of becoming 0.
 */
#include "torvex/agent/NumberValue.h"

#include "torvex/agent/AgentJson.h"
#include "tvx-gdb/launcher/UnsignedText.h"

namespace agent {

bool parseNumberValue(const rapidjson::Value& value, uint32_t& out)
{
    constexpr uint64_t kMax = 0xFFFFFFFFu;
    if (value.IsUint64())
    {
        if (value.GetUint64() > kMax)
            return false;
        out = uint32_t(value.GetUint64());
        return true;
    }
    if (value.IsString())
    {
        // A separate 64-bit variable keeps a failed parse away from the caller's value.
        unsigned long long parsed = 0;
        if (!parseUnsignedText(textOf(value), kMax, parsed))
            return false;
        out = uint32_t(parsed);
        return true;
    }
    return false;
}

} // namespace agent
