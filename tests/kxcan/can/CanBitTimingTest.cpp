/*
 * Tests how CanBitTiming reads a CAN bit rate, prints it, and turns it into bit segments for a
 * given controller clock. Text enters through parse, either in the short form or as JSON, and
 * fills the nominal and data phases or sets an error message; toString must print something that
 * parse reads back to the same fields. computeSegments then takes one phase, a clock and the
 * adapter's limits, and writes its result only on success. Both steps report failure by returning
 * false and leaving the cause in the object's error field, whose exact wording many tests pin.
 */
#include "kxcan/can/CanBitTiming.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The range and option messages are compared in full, so a change of wording or of a limit in the
// parser must be repeated here.
const std::string kNominalRange = "The nominal CAN bit rate must lie between 1 and 1000000 bit/s.";
const std::string kDataRange = "The CAN data bit rate must lie between the nominal bit rate and 10000000 bit/s.";
const std::string kClassicOptions = "Timing options need a CAN FD data bit rate; a classic CAN bit rate takes none.";
const std::string kRegisterCode = "A 0x8000<BTR1><BTR0> bit-timing code takes no data bit rate or timing options.";
const std::string kFrameLenPositive = "'frame_len' must be a positive integer.";

struct ParseCase
{
    std::string text;
    std::string error; // empty: must parse
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class CanBitTimingParse : public testing::TestWithParam<ParseCase>
{
};

// Each case gets its own CanBitTiming, and the error is compared even on success, where it must be
// empty.
TEST_P(CanBitTimingParse, ResultAndMessage)
{
    const ParseCase& c = GetParam();
    CanBitTiming timing;
    const bool parsed = timing.parse(c.text);
    EXPECT_EQ(parsed, c.error.empty());
    EXPECT_EQ(timing.error, c.error);
}

// Sample points are rounded to tenths of a percent before the range check: 99.94 becomes 999 and
// passes, while 99.96 becomes 1000 and fails; 0.05 becomes 1, and 0.04 becomes 0 and fails. A tq
// of 0 counts as unset, otherwise it is at least 3, and sjw must stay below tq - 1: with tq 10, 8
// passes and 9 fails. The pair of 4294967295 values catches a check written as sjw + 1, which
// would wrap to 0. A frame_len of 8.0 is refused because JSON reads it as a floating-point number.
INSTANTIATE_TEST_SUITE_P(EdgeCases, CanBitTimingParse,
    testing::Values(
        // white space and the short form
        ParseCase{" \t500000\r\n", ""}, ParseCase{"500000 / 2000000", ""}, ParseCase{"500000 @ 80 / 2000000 @ 75", ""},
        ParseCase{"", "The CAN bit rate is empty."}, ParseCase{" \v\f ", "The CAN bit rate is empty."},
        ParseCase{"500000/2000000/5000000",
            "Invalid CAN bit rate '500000/2000000/5000000': expected <rate>[/<data rate>]."},
        ParseCase{"500k", "Invalid CAN bit rate '500k'."},
        ParseCase{"500000/2M", "Invalid CAN data bit rate in '500000/2M'."},
        ParseCase{"500000/", "Invalid CAN data bit rate in '500000/'."}, ParseCase{"/2000000", "Invalid CAN bit rate '/2000000'."},
        // number forms
        ParseCase{"0X7a120", ""}, ParseCase{"$7A120", ""}, ParseCase{"0x", "Invalid CAN bit rate '0x'."},
        ParseCase{"$", "Invalid CAN bit rate '$'."}, ParseCase{"08", ""}, ParseCase{"0x-1", "Invalid CAN bit rate '0x-1'."},
        ParseCase{"+500000", "Invalid CAN bit rate '+500000'."}, ParseCase{"-500000", "Invalid CAN bit rate '-500000'."},
        ParseCase{"4294967296", "Invalid CAN bit rate '4294967296'."}, ParseCase{"0", kNominalRange},
        ParseCase{"1000001", kNominalRange}, ParseCase{"1000000", ""},
        // register codes
        ParseCase{"0x80001C03", ""}, ParseCase{"0x80001C03/2000000", kRegisterCode},
        ParseCase{R"({"nominal":{"rate":2147490819,"tq":8}})", kRegisterCode},
        // sample points
        ParseCase{"500000@87.5", kClassicOptions}, ParseCase{"500000@87.5/2000000@75", ""},
        ParseCase{"500000@100/2000000", "Invalid CAN bit rate '500000@100/2000000'."},
        ParseCase{"500000@0/2000000", "Invalid CAN bit rate '500000@0/2000000'."},
        ParseCase{"500000@99.96/2000000", "Invalid CAN bit rate '500000@99.96/2000000'."},
        ParseCase{"500000@99.94/2000000", ""}, ParseCase{"500000@0.05/2000000", ""},
        ParseCase{"500000@.5/2000000", ""}, ParseCase{"500000@80./2000000", ""},
        ParseCase{"500000@0.04/2000000", "Invalid CAN bit rate '500000@0.04/2000000'."},
        ParseCase{"500000@/2000000", "Invalid CAN bit rate '500000@/2000000'."},
        ParseCase{"500000/2000000@", "Invalid CAN data bit rate in '500000/2000000@'."},
        ParseCase{"500000@.", "Invalid CAN bit rate '500000@.'."},
        ParseCase{"500000@8.0.1/2000000", "Invalid CAN bit rate '500000@8.0.1/2000000'."},
        ParseCase{"500000@80@1/2000000", "Invalid CAN bit rate '500000@80@1/2000000'."},
        ParseCase{"500000@8e1/2000000", "Invalid CAN bit rate '500000@8e1/2000000'."},
        // JSON form: structure and keys
        ParseCase{"{", "The CAN bit rate is not a valid JSON object."},
        ParseCase{"{\"nominal\":{\"rate\":500000},}", "The CAN bit rate is not a valid JSON object."},
        ParseCase{"[1]", "Invalid CAN bit rate '[1]'."},
        ParseCase{R"({"nominal":{"rate":500000},"extra":1})", "Unknown key 'extra' in the CAN bit rate."},
        ParseCase{R"({"nominal":{"rate":500000,"ssp_offset":3}})", "Unknown key 'ssp_offset' in 'nominal' of the CAN bit rate."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"bogus":1}})",
            "Unknown key 'bogus' in 'data' of the CAN bit rate."},
        ParseCase{R"({"data":{"rate":2000000}})", "The CAN bit rate needs a 'nominal' object."},
        ParseCase{R"({"nominal":500000})", "'nominal' in the CAN bit rate must be an object."},
        ParseCase{R"({"nominal":{"rate":500000},"data":[]})", "'data' in the CAN bit rate must be an object."},
        ParseCase{R"({"nominal":{}})", "'nominal' in the CAN bit rate needs a 'rate'."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"tq":8}})", "'data' in the CAN bit rate needs a 'rate'."},
        // JSON form: values
        ParseCase{R"({"nominal":{"rate":-5}})", "'nominal.rate' must be a non-negative integer."},
        ParseCase{R"({"nominal":{"rate":1.5}})", "'nominal.rate' must be a non-negative integer."},
        ParseCase{R"({"nominal":{"rate":"500000"}})", "'nominal.rate' must be a non-negative integer."},
        ParseCase{R"({"nominal":{"rate":4294967296}})", "'nominal.rate' must be a non-negative integer."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"sjw":true}})",
            "'data.sjw' must be a non-negative integer."},
        ParseCase{R"({"nominal":{"rate":500000,"sample_point":"80"},"data":{"rate":2000000}})",
            "'nominal.sample_point' must be a number in percent."},
        ParseCase{R"({"nominal":{"rate":500000,"sample_point":100},"data":{"rate":2000000}})",
            "'nominal.sample_point' must lie between 0 and 100 %."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"sample_point":0.04}})",
            "'data.sample_point' must lie between 0 and 100 %."},
        ParseCase{R"({"nominal":{"rate":500000,"sample_point":80},"data":{"rate":2000000}})", ""},
        // tq and sjw
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"tq":2}})", "'data.tq' must be at least 3."},
        ParseCase{R"({"nominal":{"rate":500000,"tq":1},"data":{"rate":2000000}})", "'nominal.tq' must be at least 3."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"tq":10,"sjw":9}})",
            "'data.sjw' must be smaller than 'data.tq' minus one."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"tq":10,"sjw":8}})", ""},
        ParseCase{R"({"nominal":{"rate":500000,"tq":4294967295,"sjw":4294967295},"data":{"rate":2000000}})",
            "'nominal.sjw' must be smaller than 'nominal.tq' minus one."},
        ParseCase{R"({"nominal":{"rate":500000,"tq":0,"sjw":0},"data":{"rate":2000000}})", ""},
        ParseCase{R"({"nominal":{"rate":500000,"tq":16}})", kClassicOptions},
        // rates
        ParseCase{"500000/400000", kDataRange}, ParseCase{"500000/10000001", kDataRange},
        ParseCase{"500000/10000000", ""}, ParseCase{"1000001/2000000", kNominalRange},
        // frame_len
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":13})",
            "'frame_len' must be a CAN FD length: 8, 12, 16, 20, 24, 32, 48 or 64."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":4})",
            "'frame_len' must be a CAN FD length: 8, 12, 16, 20, 24, 32, 48 or 64."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":0})", kFrameLenPositive},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":-8})", kFrameLenPositive},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":8.0})", kFrameLenPositive},
        ParseCase{R"({"nominal":{"rate":500000},"frame_len":64})",
            "'frame_len' applies to CAN FD only and needs a 'data' object."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":32})", ""},
        // secondary sample point
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_filter":4}})",
            "'data.ssp_offset' must be at least 1 when a secondary sample point is configured."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":0}})",
            "'data.ssp_offset' must be at least 1 when a secondary sample point is configured."},
        ParseCase{R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":10}})", ""}));

TEST(CanBitTiming, ShortFormFields)
{
    CanBitTiming timing;
    // Spaces around '@' and '/' are ignored. Sample points are held as whole tenths of a percent,
    // so 87.5 is stored as 875.
    ASSERT_TRUE(timing.parse("500000 @ 87.5 / 2000000 @ 75")) << timing.error;
    EXPECT_EQ(timing.nominal.rate, 500000u);
    EXPECT_EQ(timing.nominal.samplePoint, 875u);
    EXPECT_EQ(timing.data.rate, 2000000u);
    EXPECT_EQ(timing.data.samplePoint, 750u);

    struct Case
    {
        const char* text;
        std::uint32_t rate;
        std::uint32_t samplePoint;
    };
    // The same object is parsed again and again, so a sample point of 0 also shows that nothing
    // stays behind from the text before. Both hexadecimal prefixes give 0x7A120 = 500000, and "08"
    // is decimal 8, since a leading zero does not mean octal.
    for (const Case& c : {Case{"0X7a120", 500000, 0}, Case{"$7A120", 500000, 0}, Case{"08", 8, 0},
             Case{"0x80001C03", 0x80001C03u, 0}, Case{"500000@99.94/2000000", 500000, 999},
             Case{"500000@0.05/2000000", 500000, 1}})
    {
        ASSERT_TRUE(timing.parse(c.text)) << c.text << ": " << timing.error;
        EXPECT_EQ(timing.nominal.rate, c.rate) << c.text;
        EXPECT_EQ(timing.nominal.samplePoint, c.samplePoint) << c.text;
    }
}

TEST(CanBitTiming, RegisterCodeIsPlainClassicAndPrintsAsDecimal)
{
    CanBitTiming timing;
    // The top bit marks a register code, which exempts the number from the 1000000 bit/s limit. It
    // is kept whole in nominal.rate and printed in decimal as 2147483648 + 7171 = 2147490819,
    // which parse must recognise as a code again without the 0x prefix.
    ASSERT_TRUE(timing.parse("0x80001C03"));
    EXPECT_TRUE(timing.isPlainClassic());
    EXPECT_FALSE(timing.isFd());
    EXPECT_EQ(timing.toString(), "2147490819");
    CanBitTiming again;
    ASSERT_TRUE(again.parse(timing.toString()));
    EXPECT_EQ(again.nominal.rate, 0x80001C03u);
}

TEST(CanBitTiming, PrintsClassicAsDigitsAndFdAsCompactJson)
{
    CanBitTiming timing;
    ASSERT_TRUE(timing.parse(" 500000 "));
    EXPECT_EQ(timing.toString(), "500000");
    // Without a frame_len the length follows from the kind of bus: 8 for classic CAN and, further
    // down, 64 once a data rate is present.
    EXPECT_EQ(timing.getFrameLength(), 8u);
    EXPECT_TRUE(timing.isPlainClassic());

    ASSERT_TRUE(timing.parse("500000/2000000"));
    EXPECT_EQ(timing.toString(), R"({"nominal":{"rate":500000},"data":{"rate":2000000}})");
    EXPECT_EQ(timing.getFrameLength(), 64u);
    EXPECT_TRUE(timing.isFd());
    EXPECT_FALSE(timing.isPlainClassic());

    ASSERT_TRUE(timing.parse(R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":10},"frame_len":32})"));
    // Setting one secondary sample point field configures both, so the filter appears as 0
    // although the input left it out. Other unset fields stay absent from the output.
    EXPECT_EQ(timing.toString(),
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":10,"ssp_filter":0},"frame_len":32})");
    EXPECT_EQ(timing.getFrameLength(), 32u);

    ASSERT_TRUE(timing.parse(R"({"nominal":{"rate":500000,"sample_point":80,"tq":16,"sjw":3},"data":{"rate":2000000}})"));
    EXPECT_EQ(timing.toString(),
        R"({"nominal":{"rate":500000,"sample_point":80,"tq":16,"sjw":3},"data":{"rate":2000000}})");
}

TEST(CanBitTiming, FractionalSamplePointPrintsAsANumberThatReadsBack)
{
    CanBitTimingPhase phase;
    phase.rate = 500000;
    phase.samplePoint = 875;
    const auto object = phaseToJson(phase);
    // get_double does not convert, so the kind is asserted first. After the reread, to_number is
    // used instead because it accepts whichever number kind the JSON parser chose.
    ASSERT_TRUE(object.at("sample_point").is_double());
    EXPECT_DOUBLE_EQ(object.at("sample_point").get_double(), 87.5);
    const auto reread = boost::json::parse(boost::json::serialize(object));
    EXPECT_DOUBLE_EQ(reread.at("sample_point").to_number<double>(), 87.5);
}

TEST(CanBitTiming, EveryValidTextReadsBackFromItsPrintedForm)
{
    // The texts sit on the edges of what is allowed: a data rate equal to the nominal one, sample
    // points of 0.1 and 99.9 percent, and 32-bit maxima for the secondary sample point. Values
    // such as 33.3 have no exact binary form, so they survive only if reading rounds to the
    // nearest tenth instead of cutting off. The last text gives its keys in another order, which
    // must not matter.
    const std::vector<std::string> texts = {"500000", "0x80001C03", "125000/125000", "500000@87.5/2000000@75",
        "1000000@0.1/10000000@99.9", "500000@33.3/2000000@66.7",
        R"({"nominal":{"rate":500000,"sample_point":80,"tq":16,"sjw":3},"data":{"rate":2000000,"sample_point":62.5,"tq":20,"sjw":4,"ssp_offset":7,"ssp_filter":2},"frame_len":48})",
        R"({"frame_len":8,"data":{"ssp_filter":4294967295,"ssp_offset":4294967295,"rate":10000000},"nominal":{"rate":1}})"};
    for (const auto& text : texts)
    {
        CanBitTiming first;
        ASSERT_TRUE(first.parse(text)) << text << ": " << first.error;
        const std::string printed = first.toString();
        CanBitTiming second;
        ASSERT_TRUE(second.parse(printed)) << printed << ": " << second.error;
        // Pointers to members let one body compare both phases. For a classic rate the data phase
        // is compared too, so a printed form that invented a data rate would be noticed.
        for (auto phase : {&CanBitTiming::nominal, &CanBitTiming::data})
        {
            EXPECT_EQ((first.*phase).rate, (second.*phase).rate) << printed;
            EXPECT_EQ((first.*phase).samplePoint, (second.*phase).samplePoint) << printed;
            EXPECT_EQ((first.*phase).tq, (second.*phase).tq) << printed;
            EXPECT_EQ((first.*phase).sjw, (second.*phase).sjw) << printed;
        }
        EXPECT_EQ(first.sspConfigured, second.sspConfigured) << printed;
        EXPECT_EQ(first.sspOffset, second.sspOffset) << printed;
        EXPECT_EQ(first.sspFilter, second.sspFilter) << printed;
        EXPECT_EQ(first.frameLength, second.frameLength) << printed;
    }
}

TEST(CanBitTiming, ParseStartsFromACleanObjectAndSuccessKeepsNoError)
{
    CanBitTiming timing;
    // The failure comes after the nominal rate, so it leaves an error and possibly a partly filled
    // object. The next parse must clear both, and a data rate of 0 is what marks the result as
    // classic.
    EXPECT_FALSE(timing.parse("500000/2M"));
    ASSERT_TRUE(timing.parse("250000"));
    EXPECT_EQ(timing.error, "");
    EXPECT_EQ(timing.data.rate, 0u);
    EXPECT_EQ(timing.nominal.rate, 250000u);
}

// Hostile texts: none may throw or crash; each fails with a message.
TEST(CanBitTiming, HostileTextsFailCleanly)
{
    std::string deep = "{\"nominal\":";
    for (int i = 0; i < 40; ++i)
        deep += "[";
    std::string deepObject;
    for (int i = 0; i < 33; ++i)
        deepObject += "{\"a\":";
    deepObject += "1" + std::string(33, '}');
    // This nests 31 levels, one object and 30 arrays, just inside Boost.JSON's default limit of
    // 32. It must therefore fail for the unknown key 'x', whereas the two texts above go past that
    // limit.
    std::string nested31 = "{\"nominal\":{\"rate\":500000},\"x\":";
    for (int i = 0; i < 30; ++i)
        nested31 += "[";
    nested31 += std::string(30, ']') + "}";

    // The explicit lengths 7 and 28 keep the NUL bytes, which a plain C string would cut off,
    // leaving valid text in the second case. The split literal stops "\000" from being read as a
    // single octal escape. The huge numbers overflow 32 and 64 bits or the range of double, so a
    // conversion to an integer must follow the range check, not precede it. The sample point
    // -1e-308 is negative yet rounds to 0, which is out of range as well.
    const std::vector<std::string> texts = {deep + std::string(40, ']') + "}", deepObject,
        std::string("5000\0" "00", 7), std::string("{\"nominal\":{\"rate\":500000}}\0", 28),
        "{\"nominal\":{\"rate\":1e400}}", "{\"nominal\":{\"rate\":-99999999999999999999999}}",
        "{\"nominal\":{\"rate\":99999999999999999999999}}", "{\"nominal\":{\"rate\":500000,\"sample_point\":1e308},\"data\":{\"rate\":1000000}}",
        "{\"nominal\":{\"rate\":500000,\"sample_point\":-1e-308},\"data\":{\"rate\":1000000}}",
        "500000@99999999999999999999999999999999999999/2000000", "99999999999999999999999999",
        "\xc3\xa9", "500000@8\xc3\xa9", "{\"nominal\":{\"r\xc3\xa9\":1}}", "{\"nominal\":{\"rate\":\"\xff\"}}",
        nested31};
    for (const auto& text : texts)
    {
        CanBitTiming timing;
        // Starting with true means that an exception, which would skip the assignment, also fails
        // the check below.
        bool parsed = true;
        EXPECT_NO_THROW(parsed = timing.parse(text));
        EXPECT_FALSE(parsed) << text;
        EXPECT_FALSE(timing.error.empty()) << text;
    }
}

TEST(CanBitTiming, JsonValuesOfEveryTypeInEveryKey)
{
    const std::vector<std::string> values = {"null", "true", "false", "\"x\"", "[]", "{}", "-1", "1.5", "0", "1"};
    const std::vector<std::string> templates = {
        R"({"nominal":@,"data":{"rate":2000000}})",
        R"({"nominal":{"rate":500000},"data":@})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000},"frame_len":@})",
        R"({"nominal":{"rate":@},"data":{"rate":2000000}})",
        R"({"nominal":{"rate":500000,"sample_point":@},"data":{"rate":2000000}})",
        R"({"nominal":{"rate":500000,"tq":@},"data":{"rate":2000000}})",
        R"({"nominal":{"rate":500000,"sjw":@},"data":{"rate":2000000}})",
        R"({"nominal":{"rate":500000},"data":{"rate":@}})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"sample_point":@}})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"tq":@}})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"sjw":@}})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":@}})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":1,"ssp_filter":@}})",
    };
    // The 13 templates and 10 values give 130 texts. Which of them are valid is left open; the
    // rule is that parse returns true exactly when error is empty. For example, a data rate of 1
    // is a proper integer but lies below the nominal rate, so it must fail with a message, while a
    // sample point of 1.5 is in range.
    for (const auto& pattern : templates)
        for (const auto& value : values)
        {
            std::string text = pattern;
            text.replace(text.find('@'), 1, value);
            CanBitTiming timing;
            bool parsed = false;
            EXPECT_NO_THROW(parsed = timing.parse(text));
            EXPECT_EQ(parsed, timing.error.empty()) << text;
        }
    // A few of them are valid and must stay so.
    CanBitTiming timing;
    EXPECT_TRUE(timing.parse(R"({"nominal":{"rate":500000,"sjw":1},"data":{"rate":2000000}})")) << timing.error;
    EXPECT_TRUE(timing.parse(R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":1,"ssp_filter":0}})"))
        << timing.error;
}

struct SegmentCase
{
    const char* text;
    std::uint32_t clock;
    CanBitTimingLimits limits;
    // Selects the phase handed to computeSegments: true for data, false for nominal.
    bool dataPhase;
    CanBitTimingSegments expected;
};

TEST(CanBitTiming, ComputesSegmentsOfTheWorkedExamples)
{
    // Limits are listed as brp, tseg1, tseg2, sjw. First case: 80 MHz / 500000 = 160 quanta, and
    // the default 80 % puts the sample after 128, so tseg1 is 127 and tseg2 32. Second: 80 clocks
    // per bit could be 4 × 20, but 87.5 % of 20 is 17.5; 5 × 16 hits 14 exactly and wins despite
    // the larger prescaler. Third: tq 16 forces brp 8, and 12.8 rounds to 13. Fourth: 75 % of 40
    // is 30. With no sjw requested, it becomes the largest value the segments and the limit allow.
    const SegmentCase cases[] = {
        {"500000", 80000000, {1024, 256, 128, 128}, false, {1, 127, 32, 32}},
        {"500000@87.5/500000", 40000000, {64, 16, 8, 4}, false, {5, 13, 2, 2}},
        {R"({"nominal":{"rate":125000,"tq":16},"data":{"rate":125000}})", 16000000, {64, 16, 8, 4}, false, {8, 12, 3, 3}},
        {"500000/2000000@75", 80000000, {32, 32, 16, 16}, true, {1, 29, 10, 10}},
    };
    for (const auto& c : cases)
    {
        CanBitTiming timing;
        ASSERT_TRUE(timing.parse(c.text)) << timing.error;
        CanBitTimingSegments result;
        // The clock and limits belong to the adapter, not to the parsed text, so one timing can be
        // computed for different hardware.
        ASSERT_TRUE(timing.computeSegments(c.clock, c.limits, c.dataPhase, result)) << c.text << ": " << timing.error;
        EXPECT_EQ(result.brp, c.expected.brp) << c.text;
        EXPECT_EQ(result.tseg1, c.expected.tseg1) << c.text;
        EXPECT_EQ(result.tseg2, c.expected.tseg2) << c.text;
        EXPECT_EQ(result.sjw, c.expected.sjw) << c.text;
        // clock = rate · brp · (1 + tseg1 + tseg2)
        const auto& phase = c.dataPhase ? timing.data : timing.nominal;
        EXPECT_EQ(std::uint64_t(c.clock),
            std::uint64_t(phase.rate) * result.brp * (1 + result.tseg1 + result.tseg2)) << c.text;
    }
}

// Over many rates and clocks the search keeps its invariants: the bit fits the clock exactly, the limits
// hold, and the sample point lies within half a quantum of the target where a segment split allows it.
TEST(CanBitTiming, SegmentsKeepTheInvariants)
{
    const CanBitTimingLimits limits{512, 256, 128, 128};
    for (std::uint32_t clock : {16000000u, 24000000u, 40000000u, 80000000u})
        for (std::uint32_t rate : {125000u, 250000u, 500000u, 1000000u})
            for (std::uint32_t samplePoint : {0u, 700u, 750u, 800u, 875u})
            {
                CanBitTiming timing;
                // The fields are set directly because parse would refuse a nominal sample point
                // without a data rate. computeSegments does not need that data rate for the
                // nominal phase.
                timing.nominal.rate = rate;
                timing.nominal.samplePoint = samplePoint;
                CanBitTimingSegments result;
                ASSERT_TRUE(timing.computeSegments(clock, limits, false, result)) << timing.error;
                // The leading 1 is the synchronisation segment, which CAN fixes at one quantum. It
                // lies before the sample point, so it also counts in the ratio checked below.
                const std::uint64_t quanta = 1 + result.tseg1 + result.tseg2;
                EXPECT_EQ(std::uint64_t(clock), std::uint64_t(rate) * result.brp * quanta);
                EXPECT_LE(result.brp, limits.maxBrp);
                EXPECT_LE(result.tseg1, limits.maxTseg1);
                EXPECT_LE(result.tseg2, limits.maxTseg2);
                EXPECT_LE(result.sjw, std::min({result.tseg1, result.tseg2, limits.maxSjw}));
                // A sample point of 0 means that none was given, and the search then aims at 80 %.
                const double target = (samplePoint ? samplePoint : 800) / 1000.0;
                // Rounding to whole quanta misses the target by at most half a quantum: with 16
                // quanta, 80 % is 12.8, and 13/16 = 81.25 % is within 3.125 points. The 1e-9
                // allows for floating-point error at an exact half.
                EXPECT_NEAR(double(1 + result.tseg1) / double(quanta), target, 0.5 / double(quanta) + 1e-9)
                    << clock << " " << rate << " " << samplePoint;
            }
}

TEST(CanBitTiming, SegmentFailuresNameTheCauseAndLeaveTheResult)
{
    struct Case
    {
        const char* text;
        std::uint32_t clock;
        CanBitTimingLimits limits;
        const char* error;
    };
    // These texts all pass parse, so the failure comes from the hardware. In order: 128 clocks per
    // bit do not divide by 15 quanta; a tseg2 limit of 0 leaves no room after the sample point;
    // 24.5 clocks per bit is not whole; and a register code is treated as an ordinary, impossible
    // rate. In the fifth, 80 clocks split into 4 × 20 quanta with the sample after 16, giving
    // tseg1 15 and tseg2 4. The requested sjw of 5 is then refused, not reduced to fit.
    const Case cases[] = {
        {R"({"nominal":{"rate":125000,"tq":15},"data":{"rate":125000}})", 16000000, {64, 16, 8, 4},
            "The CAN adapter's 16 MHz clock cannot run the nominal phase at 125000 bit/s with 15 time quanta per bit."},
        {"500000", 80000000, {1024, 1, 0, 1},
            "The CAN adapter's 80 MHz clock cannot run the nominal phase at 500000 bit/s."},
        {"1000000", 24500000, {1024, 256, 128, 128},
            "The CAN adapter's 24.5 MHz clock cannot run the nominal phase at 1000000 bit/s."},
        {"0x80001C03", 80000000, {1024, 256, 128, 128},
            "The CAN adapter's 80 MHz clock cannot run the nominal phase at 2147490819 bit/s."},
        {R"({"nominal":{"rate":500000,"sjw":5},"data":{"rate":2000000}})", 40000000, {64, 16, 8, 4},
            "The nominal SJW of 5 time quanta exceeds a phase segment (TSEG1 15, TSEG2 4) or the adapter's limit of 4."},
        // maxTseg1 + maxTseg2 + 1 is 2^32: it must neither wrap to 0 nor start a search over billions.
        {"500000", 80000000, {1, 0xFFFFFFFFu - 31, 32, 4}, nullptr},
    };
    for (const auto& c : cases)
    {
        CanBitTiming timing;
        ASSERT_TRUE(timing.parse(c.text)) << timing.error;
        // Four distinct values that the search would not produce here, so a write to any field
        // before a failure shows up.
        CanBitTimingSegments result{91, 92, 93, 94};
        const bool computed = timing.computeSegments(c.clock, c.limits, false, result);
        // A null error marks the one case that must succeed.
        if (!c.error)
        {
            ASSERT_TRUE(computed) << timing.error;
            // With brp limited to 1, the bit has to be 80000000 / 500000 = 160 quanta. The 80 %
            // target gives 1 + 127 = 128 of them, and the remaining 32 just meet the tseg2 limit.
            EXPECT_EQ(result.brp, 1u);
            EXPECT_EQ(1 + result.tseg1 + result.tseg2, 160u);
            EXPECT_EQ(result.tseg1, 127u);
            continue;
        }
        EXPECT_FALSE(computed) << c.text;
        EXPECT_EQ(timing.error, c.error);
        EXPECT_EQ(result.brp, 91u);
        EXPECT_EQ(result.tseg1, 92u);
        EXPECT_EQ(result.tseg2, 93u);
        EXPECT_EQ(result.sjw, 94u);
    }
}

TEST(CanBitTiming, UnvalidatedPhasesFailWithoutCrashing)
{
    // A caller can reach computeSegments without parse, so it has to refuse a rate of 0 itself
    // before dividing the clock by it.
    CanBitTiming timing; // rate 0, never parsed
    CanBitTimingSegments result{7, 7, 7, 7};
    EXPECT_FALSE(timing.computeSegments(80000000, {1024, 256, 128, 128}, false, result));
    timing.nominal.rate = 500000;
    // 80 MHz would divide evenly into two quanta at brp 80, so divisibility alone would not reject
    // this. Two quanta cannot hold the synchronisation segment and both phase segments, hence the
    // minimum of 3 that parse enforces on text.
    timing.nominal.tq = 2;
    EXPECT_FALSE(timing.computeSegments(80000000, {1024, 256, 128, 128}, false, result));
    EXPECT_EQ(result.brp, 7u);
}

} // namespace
