/*
 * Turns the text of a CAN bit rate into checked settings, and these into prescaler and segment
 * values for a given clock. parse clears the object, reads either the short form or a JSON object
 * into nominal and data, and ends in validate, which checks the values against each other.
 * computeSegments then works on the phases left by parse and searches for a division of the bit
 * that fits an adapter's clock and limits. In a phase 0 means not given, and a data rate of 0
 * means classic CAN. A failing step leaves its message in error.
 */
#include "kxcan/can/CanBitTiming.h"

#include "kxcan/can/CanMessage.h"

#include <boost/format.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

namespace {

// A number with this bit set is no rate but a code for two bit-timing registers, such as
// 0x8000001C; validate exempts it from the rate limits and lets no timing option stand beside it.
constexpr std::uint32_t kRegisterCodeFlag = 0x80000000u;
constexpr std::uint32_t kDefaultSamplePoint = 800;
constexpr unsigned kMaxJsonNesting = 32;
constexpr const char* kWhiteSpace = " \t\n\r\v\f";

// Positional message texts, formatted independently of the process locale.
boost::format message(const char* text)
{
    return boost::format(text, std::locale::classic());
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// Gives at least one piece, so callers may use the first without a test. Empty pieces are kept:
// 500000/ yields 500000 and an empty piece, which the number reader then refuses.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;)
    {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

bool isRegisterCode(std::uint32_t rate)
{
    return (rate & kRegisterCodeFlag) != 0;
}

// A sample point in percent, strictly between 0 and 100, to tenths of a percent (1 to 999).
bool samplePointTenths(double percent, std::uint32_t& tenths)
{
    // Written as a negation so that NaN, which fails these comparisons, is refused too.
    if (!(percent > 0.0 && percent < 100.0))
        return false;
    // Rounds to the nearest tenth: 87.5 gives 875. The range is tested again after rounding, as
    // 0.04 becomes 0 and 99.96 becomes 1000.
    const auto value = static_cast<std::uint32_t>(percent * 10.0 + 0.5);
    if (value < 1 || value > 999)
        return false;
    tenths = value;
    return true;
}

// A JSON integer between 0 and 4294967295; floating and negative numbers do not count.
bool jsonUnsigned32(const boost::json::value& value, std::uint32_t& result)
{
    // Boost.JSON's parser stores an integer as int64 if it fits and as uint64 only above that, so
    // both kinds have to be tested.
    if (value.is_uint64() && value.get_uint64() <= std::numeric_limits<std::uint32_t>::max())
    {
        result = static_cast<std::uint32_t>(value.get_uint64());
        return true;
    }
    if (value.is_int64() && value.get_int64() >= 0 &&
        value.get_int64() <= std::int64_t(std::numeric_limits<std::uint32_t>::max()))
    {
        result = static_cast<std::uint32_t>(value.get_int64());
        return true;
    }
    return false;
}

double jsonNumber(const boost::json::value& value)
{
    if (value.is_double())
        return value.get_double();
    if (value.is_int64())
        return double(value.get_int64());
    return double(value.get_uint64());
}

// The clock in MHz with at most six significant digits and no trailing zeros (80, 24.5).
std::string megahertz(std::uint32_t clockHz)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << double(clockHz) / 1000000.0;
    return text.str();
}

} // namespace

// Base is 10 or 16, and hexadecimal letters must be lower case. No sign, space or prefix is
// accepted, and value stays unchanged on failure.
bool readUnsignedDigits(const std::string& digits, unsigned base, std::uint32_t& value)
{
    if (digits.empty())
        return false;
    std::uint64_t result = 0;
    for (const char c : digits)
    {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else
            return false;
        result = result * base + digit;
        // Tested after each digit, so result is below 2^32 before the next step and the 64-bit
        // multiplication cannot wrap.
        if (result > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    value = static_cast<std::uint32_t>(result);
    return true;
}

CanBitTiming::CanBitTiming()
{
    clear();
}

void CanBitTiming::clear()
{
    nominal = CanBitTimingPhase();
    data = CanBitTimingPhase();
    sspConfigured = false;
    sspOffset = 0;
    sspFilter = 0;
    frameLength = 0;
    error.clear();
}

bool CanBitTiming::fail(const std::string& text)
{
    error = text;
    return false;
}

bool CanBitTiming::parse(const std::string& text)
{
    // Fields that the new text leaves out must read 0, not a value from an earlier text. After a
    // failure the fields may hold part of the input.
    clear();
    const std::string trimmed = trim(text);
    if (trimmed.empty())
        return fail("The CAN bit rate is empty.");

    if (trimmed.front() == '{')
    {
        boost::json::parse_options options;
        options.max_depth = kMaxJsonNesting;
        boost::system::error_code code;
        const boost::json::value document = boost::json::parse(trimmed, code, {}, options);
        if (code || !document.is_object())
            return fail("The CAN bit rate is not a valid JSON object.");
        if (!parseObject(document.get_object()))
            return false;
    }
    else if (!parseShort(trimmed))
        return false;

    return validate();
}

bool CanBitTiming::parseShort(const std::string& text)
{
    const auto pieces = split(text, '/');
    if (pieces.size() > 2)
        return fail((message("Invalid CAN bit rate '%1%': expected <rate>[/<data rate>].") % text).str());
    if (!parseShortPhase(pieces[0], nominal))
        return fail((message("Invalid CAN bit rate '%1%'.") % text).str());
    if (pieces.size() == 2 && !parseShortPhase(pieces[1], data))
        return fail((message("Invalid CAN data bit rate in '%1%'.") % text).str());
    return true;
}

bool CanBitTiming::parseShortPhase(const std::string& text, CanBitTimingPhase& phase)
{
    const auto parts = split(text, '@');
    if (parts.size() > 2)
        return false;

    std::string number = trim(parts[0]);
    // Lets 0X and capital digits pass the tests below, which know lower case only.
    std::transform(number.begin(), number.end(), number.begin(),
        [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    unsigned base = 10;
    if (number.compare(0, 2, "0x") == 0)
    {
        number.erase(0, 2);
        base = 16;
    }
    else if (number.compare(0, 1, "$") == 0)
    {
        number.erase(0, 1);
        base = 16;
    }
    std::uint32_t rate;
    if (!readUnsignedDigits(number, base, rate))
        return false;

    std::uint32_t samplePoint = 0;
    if (parts.size() == 2)
    {
        const std::string percent = trim(parts[1]);
        // from_chars would also take a minus sign, an exponent, inf and nan, so only digits and
        // points are let through.
        if (percent.empty() || percent.find_first_not_of("0123456789.") != std::string::npos ||
            std::count(percent.begin(), percent.end(), '.') > 1)
            return false;
        // Locale-independent; a leading or trailing point is allowed, a point alone is not a number.
        double value = 0.0;
        const auto read = std::from_chars(percent.data(), percent.data() + percent.size(), value);
        if (read.ec != std::errc() || read.ptr != percent.data() + percent.size() ||
            !samplePointTenths(value, samplePoint))
            return false;
    }

    phase.rate = rate;
    if (samplePoint != 0)
        phase.samplePoint = samplePoint;
    return true;
}

bool CanBitTiming::parseObject(const boost::json::object& object)
{
    for (const auto& member : object)
    {
        // Unknown keys are refused before anything is read, so that a misspelt option is not
        // silently ignored.
        const std::string key(member.key());
        if (key != "nominal" && key != "data" && key != "frame_len")
            return fail((message("Unknown key '%1%' in the CAN bit rate.") % key).str());
    }

    if (const auto* length = object.if_contains("frame_len"))
    {
        std::uint32_t value;
        if (!jsonUnsigned32(*length, value) || value == 0)
            return fail("'frame_len' must be a positive integer.");
        frameLength = value;
    }

    if (!object.contains("nominal"))
        return fail("The CAN bit rate needs a 'nominal' object.");
    if (!parsePhaseObject(object, "nominal", false, nominal))
        return false;

    if (object.contains("data"))
        return parsePhaseObject(object, "data", true, data);
    return true;
}

// Only the data phase may carry the two ssp keys; they go to the object's own sspOffset and
// sspFilter, not to phase.
bool CanBitTiming::parsePhaseObject(
    const boost::json::object& object, const std::string& name, bool allowSsp, CanBitTimingPhase& phase)
{
    const auto* member = object.if_contains(name);
    if (!member || !member->is_object())
        return fail((message("'%1%' in the CAN bit rate must be an object.") % name).str());

    for (const auto& entry : member->get_object())
    {
        const std::string key(entry.key());
        const boost::json::value& value = entry.value();
        const bool sspKey = key == "ssp_offset" || key == "ssp_filter";
        if (key != "rate" && key != "sample_point" && key != "tq" && key != "sjw" && !(allowSsp && sspKey))
            return fail((message("Unknown key '%1%' in '%2%' of the CAN bit rate.") % key % name).str());

        if (key == "sample_point")
        {
            if (!value.is_number())
                return fail((message("'%1%.sample_point' must be a number in percent.") % name).str());
            if (!samplePointTenths(jsonNumber(value), phase.samplePoint))
                return fail((message("'%1%.sample_point' must lie between 0 and 100 %%.") % name).str());
            continue;
        }

        std::uint32_t number;
        if (!jsonUnsigned32(value, number))
            return fail((message("'%1%.%2%' must be a non-negative integer.") % name % key).str());
        if (key == "rate")
            phase.rate = number;
        else if (key == "tq")
            phase.tq = number;
        else if (key == "sjw")
            phase.sjw = number;
        else
        {
            (key == "ssp_offset" ? sspOffset : sspFilter) = number;
            // Either key sets the flag. A filter without an offset therefore reaches validate with
            // sspOffset 0 and is refused there.
            sspConfigured = true;
        }
    }

    if (phase.rate == 0)
        return fail((message("'%1%' in the CAN bit rate needs a 'rate'.") % name).str());
    return true;
}

bool CanBitTiming::validatePhaseQuanta(const CanBitTimingPhase& phase, const char* name)
{
    if (phase.tq == 1 || phase.tq == 2)
        return fail((message("'%1%.tq' must be at least %2%.") % name % kMinTq).str());
    // A bit of tq quanta is one fixed quantum plus the two segments, so with tq 20 an sjw of 18
    // passes and 19 does not. The sum is taken in 64 bits, as sjw + 2 could wrap in 32. The exact
    // limits follow in computeSegments.
    if (phase.tq != 0 && std::uint64_t(phase.sjw) + 2 > phase.tq)
        return fail((message("'%1%.sjw' must be smaller than '%1%.tq' minus one.") % name).str());
    return true;
}

bool CanBitTiming::validate()
{
    if (isRegisterCode(nominal.rate))
    {
        if (data.rate != 0 || nominal.samplePoint != 0 || nominal.tq != 0 || nominal.sjw != 0)
            return fail("A 0x8000<BTR1><BTR0> bit-timing code takes no data bit rate or timing options.");
        return true;
    }

    const auto nominalRangeMessage = [] {
        return (message("The nominal CAN bit rate must lie between 1 and %1% bit/s.") % kMaxNominalBitrate).str();
    };
    if (data.rate != 0)
    {
        if (nominal.rate < 1 || nominal.rate > kMaxNominalBitrate)
            return fail(nominalRangeMessage());
        if (data.rate > kMaxDataBitrate || data.rate < nominal.rate)
            return fail((message("The CAN data bit rate must lie between the nominal bit rate and %1% bit/s.") %
                         kMaxDataBitrate)
                            .str());
    }
    else
    {
        if (nominal.samplePoint != 0 || nominal.tq != 0 || nominal.sjw != 0)
            return fail("Timing options need a CAN FD data bit rate; a classic CAN bit rate takes none.");
        if (nominal.rate < 1 || nominal.rate > kMaxNominalBitrate)
            return fail(nominalRangeMessage());
    }

    if (!validatePhaseQuanta(nominal, "nominal") || !validatePhaseQuanta(data, "data"))
        return false;

    if (frameLength != 0)
    {
        if (data.rate == 0)
            return fail("'frame_len' applies to CAN FD only and needs a 'data' object.");
        unsigned char code;
        // From 8 up the answer of getFdDlc decides whether the length exists; the code it delivers
        // is not used.
        if (frameLength < 8 || !CanMessage::getFdDlc(frameLength, code))
            return fail("'frame_len' must be a CAN FD length: 8, 12, 16, 20, 24, 32, 48 or 64.");
    }

    if (sspConfigured && sspOffset == 0)
        return fail("'data.ssp_offset' must be at least 1 when a secondary sample point is configured.");
    return true;
}

// A bit lasts n time quanta: one fixed, then TSEG1, the sample point, then TSEG2. Of the counts n
// for which brp * n * rate meets the clock exactly, the one with the sample point closest to the
// wish is kept. At 80 MHz, 500000 bit/s and 80 %, n = 160 with brp 1 gives TSEG1 127 and TSEG2 32
// if the limits allow it: 128 of 160 quanta are exactly 80 %. The result is written only on
// success.
bool CanBitTiming::computeSegments(
    std::uint32_t clockHz, const CanBitTimingLimits& limits, bool dataPhase, CanBitTimingSegments& result)
{
    const CanBitTimingPhase& phase = dataPhase ? data : nominal;
    const char* name = dataPhase ? "data" : "nominal";
    const std::uint64_t samplePoint = phase.samplePoint != 0 ? phase.samplePoint : kDefaultSamplePoint;
    const std::uint64_t rate = phase.rate;
    const std::uint64_t clock = clockHz;

    const auto clockMessage = [&] {
        return (message("The CAN adapter's %1% MHz clock cannot run the %2% phase at %3% bit/s.") %
                megahertz(clockHz) % name % phase.rate)
            .str();
    };

    std::uint64_t first; // counts of time quanta per bit, searched downwards
    std::uint64_t last;
    if (phase.tq != 0)
        first = last = phase.tq;
    else
    {
        // In 64 bits: limits near 2^32 must not wrap. A count above clock / rate cannot fit in the clock, so
        // the search starts no higher than that.
        const std::uint64_t fromLimits = std::uint64_t(limits.maxTseg1) + limits.maxTseg2 + 1;
        if (fromLimits <= 2)
            return fail(clockMessage());
        // The rate test avoids a division by zero; starting at 0 leaves the loop without a turn
        // and ends in the clock message.
        first = rate == 0 ? 0 : std::min(fromLimits, clock / rate);
        last = kMinTq;
    }

    bool found = false;
    std::uint64_t bestN = 0, bestError = 0, bestBrp = 0, bestTseg1 = 0, bestTseg2 = 0;
    // A given tq makes first and last equal, so one count is tried. The test against kMinTq also
    // keeps the unsigned n - 2 below from wrapping.
    for (std::uint64_t n = first; n >= last && n >= kMinTq; --n)
    {
        const std::uint64_t clocksPerBit = n * rate;
        // The bit rate is met exactly or the count is dropped. At 80 MHz and 500000 bit/s, 150
        // quanta per bit make 75000000 a second, which does not divide the clock.
        if (clocksPerBit == 0 || clocksPerBit > clock || clock % clocksPerBit != 0)
            continue;
        const std::uint64_t brp = clock / clocksPerBit;
        if (brp > limits.maxBrp)
            continue;
        // Rounds to the nearest quantum: 25 quanta at 87.5 % give 21.875, so 22.
        const std::uint64_t sampleQuanta = (n * samplePoint + 500) / 1000;
        // The fixed first quantum counts towards the sample point, hence the minus 1: 22 of 25
        // gives TSEG1 21 and TSEG2 3. The bounds keep both segments at 1 or more.
        const std::uint64_t tseg1 = std::min(std::max<std::uint64_t>(sampleQuanta, 2) - 1, n - 2);
        const std::uint64_t tseg2 = n - 1 - tseg1;
        if (tseg1 > limits.maxTseg1 || tseg2 > limits.maxTseg2)
            continue;
        // Distance between the real and the wished sample point in thousandths of a quantum: 22000
        // - 21875 = 125 for the 25 quanta.
        const std::int64_t offset = std::int64_t((tseg1 + 1) * 1000) - std::int64_t(n * samplePoint);
        // Distances compare only relative to their n, and the test below multiplies crosswise
        // instead of dividing: 500 at n = 20 against 125 at n = 25 is 12500 against 2500, so 25
        // stays. With large counts the products can pass 64 bits.
        const std::uint64_t sampleError = std::uint64_t(offset < 0 ? -offset : offset);
        // The smallest error relative to the bit wins; on a tie the larger count, met first, stays.
        if (!found || static_cast<unsigned __int128>(sampleError) * bestN <
                          static_cast<unsigned __int128>(bestError) * n)
        {
            found = true;
            bestN = n;
            bestError = sampleError;
            bestBrp = brp;
            bestTseg1 = tseg1;
            bestTseg2 = tseg2;
        }
    }

    if (!found)
    {
        if (phase.tq != 0)
            return fail((message("The CAN adapter's %1% MHz clock cannot run the %2% phase at %3% bit/s with %4% "
                                 "time quanta per bit.") %
                         megahertz(clockHz) % name % phase.rate % phase.tq)
                            .str());
        return fail(clockMessage());
    }

    // Without a wish the jump width is the widest that both segments and the adapter allow. A
    // given one is never reduced to fit but refused.
    std::uint64_t sjw = std::min({bestTseg1, bestTseg2, std::uint64_t(limits.maxSjw)});
    if (phase.sjw != 0)
    {
        if (phase.sjw > limits.maxSjw || phase.sjw > bestTseg1 || phase.sjw > bestTseg2)
            return fail((message("The %1% SJW of %2% time quanta exceeds a phase segment (TSEG1 %3%, TSEG2 %4%) or "
                                 "the adapter's limit of %5%.") %
                         name % phase.sjw % bestTseg1 % bestTseg2 % limits.maxSjw)
                            .str());
        sjw = phase.sjw;
    }

    result.brp = std::uint32_t(bestBrp);
    result.tseg1 = std::uint32_t(bestTseg1);
    result.tseg2 = std::uint32_t(bestTseg2);
    result.sjw = std::uint32_t(sjw);
    return true;
}

std::string CanBitTiming::toString() const
{
    // A register code also comes out as a decimal number: 0x8000001C as 2147483676, which parse
    // reads back as the same code.
    if (isPlainClassic())
        return std::to_string(nominal.rate);

    boost::json::object printed;
    printed["nominal"] = phaseToJson(nominal);
    if (data.rate != 0)
    {
        boost::json::object dataPhase = phaseToJson(data);
        if (sspConfigured)
        {
            dataPhase["ssp_offset"] = std::uint64_t(sspOffset);
            dataPhase["ssp_filter"] = std::uint64_t(sspFilter);
        }
        printed["data"] = std::move(dataPhase);
    }
    if (frameLength != 0)
        printed["frame_len"] = std::uint64_t(frameLength);
    return boost::json::serialize(printed);
}

std::uint32_t CanBitTiming::getFrameLength() const
{
    if (frameLength != 0)
        return frameLength;
    // The longest payload of the frame kind in use, in bytes.
    return data.rate != 0 ? 64 : 8;
}

bool CanBitTiming::isPlainClassic() const
{
    return data.rate == 0 && nominal.samplePoint == 0 && nominal.tq == 0 && nominal.sjw == 0;
}

bool CanBitTiming::isFd() const
{
    return data.rate != 0;
}

// Options at 0 are left out, so parsing the text again finds them absent.
boost::json::object phaseToJson(const CanBitTimingPhase& phase)
{
    boost::json::object object;
    object["rate"] = std::uint64_t(phase.rate);
    if (phase.samplePoint != 0)
    {
        // Tenths go back to percent: 800 becomes the integer 80, 875 the number 87.5. The integer
        // keeps whole values free of the exponent that Boost.JSON writes for a double.
        if (phase.samplePoint % 10 == 0)
            object["sample_point"] = std::uint64_t(phase.samplePoint / 10);
        else
            object["sample_point"] = phase.samplePoint / 10.0;
    }
    if (phase.tq != 0)
        object["tq"] = std::uint64_t(phase.tq);
    if (phase.sjw != 0)
        object["sjw"] = std::uint64_t(phase.sjw);
    return object;
}
