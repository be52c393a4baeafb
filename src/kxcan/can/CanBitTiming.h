#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

// An unsigned number in base 10 or 16 (lower-case digits) from digits only, as CAN bit rates and
// identifiers are written; false when empty, on any other character or above 32 bits.
bool readUnsignedDigits(const std::string& digits, unsigned base, std::uint32_t& value);

// One phase of a CAN bit timing. A field of 0 is "not given".
struct CanBitTimingPhase
{
    std::uint32_t rate = 0;        // bit/s; in the nominal phase, bit 31 set marks a 0x8000<BTR1><BTR0> register code
    std::uint32_t samplePoint = 0; // tenths of a percent of the bit (875 is 87.5 %)
    std::uint32_t tq = 0;          // time quanta per bit
    std::uint32_t sjw = 0;         // synchronisation jump width in time quanta
};

// What a CAN controller's timing registers can hold.
struct CanBitTimingLimits
{
    std::uint32_t maxBrp = 0;
    std::uint32_t maxTseg1 = 0; // propagation plus phase segment 1, in time quanta
    std::uint32_t maxTseg2 = 0;
    std::uint32_t maxSjw = 0;
};

// Controller values of one phase: a bit lasts 1 + tseg1 + tseg2 quanta of brp clock cycles each.
struct CanBitTimingSegments
{
    std::uint32_t brp = 0;
    std::uint32_t tseg1 = 0;
    std::uint32_t tseg2 = 0;
    std::uint32_t sjw = 0;
};

// A CAN port's bit-rate text: the short form "500000@87.5/2000000@75" or the JSON form
// {"nominal":{...},"data":{...},"frame_len":64}. Every failing operation returns false and leaves a message
// for the user in `error`; nothing throws on bad input. After a failed parse the other fields are partial.
class CanBitTiming
{
public:
    static constexpr std::uint32_t kMinTq = 3;
    static constexpr std::uint32_t kMaxNominalBitrate = 1000000;
    static constexpr std::uint32_t kMaxDataBitrate = 10000000;

    CanBitTiming();
    void clear();

    // Resets, reads either form, then validates.
    bool parse(const std::string& text);
    bool parseShort(const std::string& text);
    // Writes only the phase's rate and, when given, its sample point; sets no message (the caller does).
    bool parseShortPhase(const std::string& text, CanBitTimingPhase& phase);
    bool parseObject(const boost::json::object& object);
    // The member `name` of `object` as a phase; `allowSsp` admits the secondary-sample-point keys.
    bool parsePhaseObject(
        const boost::json::object& object, const std::string& name, bool allowSsp, CanBitTimingPhase& phase);
    bool validate();

    // Prescaler and segments of one phase for a controller clock and its limits; `result` is written only
    // on success.
    bool computeSegments(
        std::uint32_t clockHz, const CanBitTimingLimits& limits, bool dataPhase, CanBitTimingSegments& result);

    // Plain decimal digits for a bare classic rate, the compact JSON form otherwise; reads back to the same.
    std::string toString() const;
    // frameLength when set, else 64 for CAN FD and 8 for classic CAN.
    std::uint32_t getFrameLength() const;
    bool isPlainClassic() const;
    bool isFd() const;

    CanBitTimingPhase nominal;
    CanBitTimingPhase data; // a rate of 0 means classic CAN
    bool sspConfigured;
    std::uint32_t sspOffset;
    std::uint32_t sspFilter;
    std::uint32_t frameLength;
    std::string error;

private:
    bool fail(const std::string& message);
    bool validatePhaseQuanta(const CanBitTimingPhase& phase, const char* name);
};

// One phase as a JSON object: "rate", then "sample_point", "tq" and "sjw" when given.
boost::json::object phaseToJson(const CanBitTimingPhase& phase);
