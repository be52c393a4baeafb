#pragma once

#include "torvex/targets/ChipDef.h"

#include <gtest/gtest.h>

#include <string>

// Small builders of chip JSON texts, so each test shows only the members it is about.
namespace chipjson {

// {"architecture":{...},<members>}
inline std::string chip(const std::string& members = "", int dataWidth = 1, const std::string& type = "c28x")
{
    std::string text = R"({"architecture":{"type":")" + type + R"(","data_width_bytes":)" + std::to_string(dataWidth) + "}";
    if (!members.empty())
        text += "," + members;
    return text + "}";
}

// A chip whose flash holds the given banks (a JSON array text), block size 8.
inline std::string withBanks(const std::string& banks, const std::string& extraMembers = "", int dataWidth = 1)
{
    std::string members = R"("memory":{"flash":{"alignment":16,"block_size":8,"banks":)" + banks + "}}";
    if (!extraMembers.empty())
        members += "," + extraMembers;
    return chip(members, dataWidth);
}

inline std::string sector(const std::string& tag, long start, long end, bool otp = false, const std::string& domain = "")
{
    std::string text = R"({"tag":")" + tag + R"(","range":[)" + std::to_string(start) + "," + std::to_string(end) + "]";
    if (otp)
        text += R"(,"otp":true)";
    if (!domain.empty())
        text += R"(,"domain":")" + domain + "\"";
    return text + "}";
}

inline std::string bank(const std::string& tag, const std::string& sectors, const std::string& extra = "")
{
    return R"({"tag":")" + tag + R"(","sectors":[)" + sectors + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

} // namespace chipjson

// Sets the definition and fails the test with the parse message when it does not parse.
inline void setOrFail(ChipDef& chip, const std::string& json)
{
    ASSERT_TRUE(chip.set("target", json)) << chip.getLastError() << "\n" << json;
}
