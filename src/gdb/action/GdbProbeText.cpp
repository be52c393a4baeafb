// The probe argument's parts and the channel text each kind of probe gets.
#include "gdb/action/GdbProbeText.h"

#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"

#include <boost/algorithm/string/predicate.hpp>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <regex>

// Cuts at the first ":{": in xds110:{"core":3} the colon is at index 6, so probe is "xds110" and
// portOptions starts at index 7 with the brace. The JSON itself is not checked here, and `out` is
// filled even when the result is false.
bool ProbeText::split(const std::string& text, ProbeText& out)
{
    const auto options = text.find(":{");
    out.hasPortOptions = options != std::string::npos;
    out.probe = text.substr(0, options);
    out.portOptions = out.hasPortOptions ? text.substr(options + 1) : std::string();
    // A bracket left in front means the options were not introduced by ":{", as in
    // xds110{"core":3}; that must not pass as a probe name.
    return out.probe.find_first_of("{}[]") == std::string::npos;
}

long long programCounterRegister(const std::string& targetDescription)
{
    // The tag is matched first and regnum is then sought inside it, so the two attributes may
    // stand in either order and the number cannot come from a neighbouring register.
    static const std::regex pcTag(R"re(<reg\b[^>]*\bname="PC"[^>]*>)re");
    static const std::regex regnum(R"re(\bregnum="([0-9]+)")re");
    std::smatch tag;
    if (!std::regex_search(targetDescription, tag, pcTag))
        return -1;
    // The match results point into the searched string, so the tag needs a named copy that
    // outlives `number`.
    const std::string tagText = tag.str();
    std::smatch number;
    if (!std::regex_search(tagText, number, regnum))
        return -1;
    const std::string digits = number[1].str();
    // Ten digits hold the largest 32-bit value, 4294967295, and keep stoull from overflowing and
    // throwing; 4294967296 passes here and is refused by the comparison below.
    if (digits.size() > 10)
        return -1;
    const unsigned long long value = std::stoull(digits);
    return value > UINT32_MAX ? -1 : static_cast<long long>(value);
}

EmuChannel EmuChannel::compose(const std::string& probe, const ChipDef& chip, const std::string& targetDescription)
{
    EmuChannel channel;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    // The whole name must match, so "sim" followed by a selector falls through to the "xds:" form.
    if (boost::iequals(probe, "sim"))
    {
        channel.type = EmuAdapterFactory::SimEmu;
        const std::string definition = chip.getDefinition();
        writer.StartObject();
        writer.Key("chip");
        writer.String(definition.c_str(), static_cast<rapidjson::SizeType>(definition.size()));
        const long long pc = programCounterRegister(targetDescription);
        // Without a known PC the key is left out, so that -1 does not reach the simulator as a
        // register number.
        if (pc >= 0)
        {
            writer.Key("pc_register");
            writer.Uint(static_cast<unsigned>(pc));
        }
        writer.EndObject();
        channel.text = std::string("sim:") + text.GetString();
        return channel;
    }
    channel.type = EmuAdapterFactory::TiEmu;
    if (boost::istarts_with(probe, "custom:"))
    {
        channel.text = probe;
        return channel;
    }
    const std::string type = chip.getType();
    // For probe "xds110", type "29h850" and cores 1 and 3 the text becomes
    // xds:{"adapter":"xds110","target":"29h850","c29_cores":[1,3]}; a chip that lists no cores
    // gets no c29_cores key.
    writer.StartObject();
    writer.Key("adapter");
    writer.String(probe.c_str(), static_cast<rapidjson::SizeType>(probe.size()));
    writer.Key("target");
    writer.String(type.c_str(), static_cast<rapidjson::SizeType>(type.size()));
    const auto cores = chip.getDebugCores();
    if (!cores.empty())
    {
        writer.Key("c29_cores");
        writer.StartArray();
        for (const int core : cores)
            writer.Int(core);
        writer.EndArray();
    }
    writer.EndObject();
    channel.text = std::string("xds:") + text.GetString();
    return channel;
}

std::string gdbDescriptionFileName(const ChipDef& chip)
{
    const std::string type = chip.getType();
    if (type == "29h850")
        return "c29xx.xml";
    if (type != "c240" && chip.getLauInBytes() == 2)
        return "c28xx.xml";
    return "";
}

// True for exactly the chips that gdbDescriptionFileName gives "c28xx.xml"; a new chip type must
// be considered in both functions.
bool isTrapCapable(const ChipDef& chip)
{
    const std::string type = chip.getType();
    return type != "29h850" && type != "c240" && chip.getLauInBytes() == 2;
}
