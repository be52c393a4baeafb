// Adapter parameter messages against one rule of every kind; the apply steps read the value they get.
#include "comm/packet/ParameterMessage.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string seen;
    // Only string and integer values are read. The string is copied with its stated length, so an
    // embedded zero byte does not cut it short; a boolean, array or object leaves `seen` as it was
    // and is still accepted.
    const auto keep = [&seen](const rapidjson::Value& value) {
        if (value.IsString())
            seen.assign(value.GetString(), value.GetStringLength());
        else if (value.IsInt64())
            seen = std::to_string(value.GetInt64());
        return true;
    };
    const std::vector<ParameterRule> rules{
        {"baud", ParameterKind::Integer, keep},   {"name", ParameterKind::String, keep},
        {"enabled", ParameterKind::Boolean, keep}, {"list", ParameterKind::Array, keep},
        {"settings", ParameterKind::Object, keep}, {"refused", ParameterKind::Integer, [](const rapidjson::Value&) {
                                                        // The one apply step that returns false, so a
                                                        // refusal by the rule itself is reached too.
                                                        return false;
                                                    }},
    };
    applyParameterMessage(std::string(reinterpret_cast<const char*>(data), size), rules);
    return 0;
}
