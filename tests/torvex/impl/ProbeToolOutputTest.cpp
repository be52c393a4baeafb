// The readers of the probe utilities' output: labels, line patterns, and well-formed records from any text.
#include "torvex/impl/ProbeToolOutput.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using namespace probe_output;

TEST(ProbeToolOutput, ExtractFieldTable)
{
    struct Case
    {
        const char* line;
        const char* label;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"Serial Num: ABC", "Serial Num:", true, "ABC"},
        {" \t Serial Num:\t ABC \r", "Serial Num:", true, "ABC"},
        {"Serial Num:", "Serial Num:", true, ""},
        {"Serial Num: A B ", "Serial Num:", true, "A B"},
        {"  Old Serial Num: X", "Serial Num:", false, "untouched"},
        {"Serial Number: X", "Serial Num:", false, "untouched"},
        {"serial num: X", "Serial Num:", false, "untouched"},
        {"", "Mode:", false, "untouched"},
        {"   ", "Mode:", false, "untouched"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        std::string value = "untouched";
        EXPECT_EQ(extractField(c.line, c.label, value), c.found);
        EXPECT_EQ(value, c.value);
    }
}

TEST(ProbeToolOutput, Xds100TypeDecidesTheOption)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0403/a6d1  XDS100v3  TI0042", "xds100v3"},
        {"0403/a6d1  XDS100v2  TI0042", "xds100v2"},
        {"0403/a6d1  XDS100V3  TI0042", "xds100v2"}, // case matters
        {"0403/a6d1  other  TI0042", "xds100v2"},
    };
    for (const auto& [line, option] : cases)
    {
        SCOPED_TRACE(line);
        std::vector<ProbeInfo> probes;
        readXds100(std::string(line) + "\r\n", probes);
        assignPortOptions(probes);
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].port, option);
        EXPECT_EQ(probes[0].serialNumber, "TI0042");
    }
}

TEST(ProbeToolOutput, SuffixOnlyForSeveralProbesOfTheSameFamily)
{
    std::vector<ProbeInfo> probes(4);
    probes[0].adapter = "xds110";
    probes[0].serialNumber = "A";
    probes[1].adapter = "xds2xx";
    probes[1].serialNumber = "B";
    probes[2].adapter = "xds2xx";
    probes[2].serialNumber = "C";
    probes[3].adapter = "xds100";
    probes[3].version = "XDS100v3";
    assignPortOptions(probes);
    EXPECT_THAT(probes[0].portOptions, ::testing::ElementsAre("xds110", "xds110-2w"));
    EXPECT_THAT(probes[1].portOptions, ::testing::ElementsAre("xds2xx:B"));
    EXPECT_THAT(probes[2].portOptions, ::testing::ElementsAre("xds2xx:C"));
    EXPECT_THAT(probes[3].portOptions, ::testing::ElementsAre("xds100v3"));
}

bool isTrimmed(const std::string& text)
{
    const std::string blanks = " \t\r\n\v\f";
    return text.empty() || (blanks.find(text.front()) == std::string::npos && blanks.find(text.back()) == std::string::npos);
}

// Random text made of the patterns' pieces, NUL bytes, raw bytes and overlong lines.
std::string randomOutput(std::mt19937& random)
{
    static const char* const pieces[] = {"<<<< Device 0 >>>>", "Device Name:", "Version:", "Serial Num:", "Mode:",
        "0403/a6d1", "XDS100v3", "CCS Port Address (Specific)", "0x", "serialNum", "=", ":", " ", "\t", "\n", "\r",
        "v3", "ab12/CD34", "\xff\xfe"};
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 120)(random);
    for (int i = 0; i < count; ++i)
    {
        switch (std::uniform_int_distribution<int>(0, 9)(random))
        {
        case 0:
            text.append(std::uniform_int_distribution<std::size_t>(1, 20000)(random), 'S'); // overlong line
            break;
        case 1:
            text.push_back('\0');
            break;
        case 2:
            text.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)));
            break;
        default:
            text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
        }
    }
    return text;
}

TEST(ProbeToolOutput, AnyTextGivesOnlyWellFormedRecords)
{
    std::mt19937 random(4711);
    for (int round = 0; round < 200; ++round)
    {
        const std::string output = randomOutput(random);
        std::vector<ProbeInfo> probes;
        readXds110(output, probes);
        readXds100(output, probes);
        for (const auto& address : readXds2xxAddresses(output))
        {
            EXPECT_EQ(address.rfind("0x", 0), 0u);
            EXPECT_EQ(address.find_first_of(" \t\n"), std::string::npos);
        }
        std::string serialNumber;
        if (readXds2xxSerialNumber(output, serialNumber))
        {
            EXPECT_FALSE(serialNumber.empty());
            EXPECT_TRUE(isTrimmed(serialNumber));
            EXPECT_EQ(serialNumber.find('\n'), std::string::npos);
        }
        assignPortOptions(probes);
        for (const auto& probe : probes)
        {
            EXPECT_THAT(probe.adapter, ::testing::AnyOf("xds110", "xds100"));
            EXPECT_FALSE(probe.serialNumber.empty());
            for (const std::string* field : {&probe.serialNumber, &probe.name, &probe.version, &probe.mode})
            {
                EXPECT_EQ(field->find('\n'), std::string::npos);
                EXPECT_TRUE(isTrimmed(*field));
            }
            ASSERT_FALSE(probe.portOptions.empty());
            EXPECT_EQ(probe.port, probe.portOptions.front());
        }
    }
}

} // namespace
