/*
 * Turns port texts into adapter choices and emulator channels, and reads port options and the
 * debug password from JSON documents. The functions hold no state between calls and work from
 * their arguments alone. The port parsers compare prefixes in order and cut the matched prefix off
 * to get the channel; the JSON readers treat a missing or wrongly typed member as absent instead
 * of failing.
 */
#include "loaders/loader/LoaderPorts.h"

#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"

#include <boost/algorithm/string/predicate.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <iterator>

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "ipc:server:" has to be tested before "ipc:", which is a prefix of it. "ipc:server:a" gives the
// channel "ipc_seriala" with `server` set; tested the other way round it would become
// "ipc_serialserver:a" on the client side. The numbers passed to substr are the prefix lengths and
// must change with them.
SerialPortChoice serialPortOf(const std::string& port)
{
    SerialPortChoice choice;
    if (startsWith(port, "ipc:server:"))
    {
        choice.type = SerialAdapter::IpcSerial;
        choice.channel = "ipc_serial" + port.substr(11);
        choice.ipc = true;
        choice.server = true;
    }
    else if (startsWith(port, "ipc:"))
    {
        choice.type = SerialAdapter::IpcSerial;
        choice.channel = "ipc_serial" + port.substr(4);
        choice.ipc = true;
    }
    else if (startsWith(port, "socket:"))
    {
        choice.type = SerialAdapter::SocketSerial;
        choice.channel = port.substr(7);
    }
    else
    {
        choice.type = SerialAdapter::BoostSerial;
        choice.channel = port;
    }
    return choice;
}

// Same order of the two "ipc:" tests as in serialPortOf, but with "ipc_can" as the channel stem,
// so a serial and a CAN port of the same name get different channels.
CanPortChoice canPortOf(const std::string& port)
{
    CanPortChoice choice;
    if (startsWith(port, "ipc:server:"))
    {
        choice.type = CanAdapter::IpcCan;
        choice.channel = "ipc_can" + port.substr(11);
        choice.ipc = true;
        choice.server = true;
        return choice;
    }
    if (startsWith(port, "ipc:"))
    {
        choice.type = CanAdapter::IpcCan;
        choice.channel = "ipc_can" + port.substr(4);
        choice.ipc = true;
        return choice;
    }
    // A new prefixed adapter needs only a row here, as the channel is cut by the prefix's own
    // length: "canpk:x" gives the channel "x".
    static const struct
    {
        const char* prefix;
        CanAdapter::CanAdapterType type;
    } prefixed[] = {
        {"canpk:", CanAdapter::PeakCan},   {"canxnet:", CanAdapter::NiXnetCan}, {"canlw:", CanAdapter::LawicelCan},
        {"cangs:", CanAdapter::GsUsbCan},  {"canvec:", CanAdapter::VectorCan},  {"canew:", CanAdapter::EmsWCan},
    };
    for (const auto& entry : prefixed)
    {
        const std::string prefix = entry.prefix;
        if (startsWith(port, prefix))
        {
            choice.type = entry.type;
            choice.channel = port.substr(prefix.size());
            return choice;
        }
    }
    // This must follow the table, since the prefixes there contain a colon too. On this path the
    // type keeps its default and the channel stays empty, so callers have to look at `known`
    // first.
    if (port.find(':') != std::string::npos)
    {
        choice.known = false;
        return choice;
    }
    choice.type = CanAdapter::SocketCan;
    choice.channel = port;
    return choice;
}

// For port "p", type "t" and cores 0 and 1 the result is
// xds:{"adapter":"p","target":"t","c29_cores":[0,1]}. The writer escapes quotes and backslashes in
// the port text, which pasting strings together would not do.
std::string emuChannelOf(const std::string& port, const ChipDef& chip)
{
    if (boost::algorithm::istarts_with(port, "custom:"))
        return port;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("adapter");
    writer.String(port.c_str(), static_cast<rapidjson::SizeType>(port.size()));
    const std::string type = chip.getType();
    writer.Key("target");
    writer.String(type.c_str(), static_cast<rapidjson::SizeType>(type.size()));
    // A chip without debug cores gets no "c29_cores" key at all, rather than an empty array.
    const auto cores = chip.getDebugCores();
    if (!cores.empty())
    {
        writer.Key("c29_cores");
        writer.StartArray();
        for (const auto core : cores)
            writer.Int(core);
        writer.EndArray();
    }
    writer.EndObject();
    return "xds:" + std::string(buffer.GetString(), buffer.GetSize());
}

std::string debugCoresOf(const ChipDef& chip)
{
    std::string text;
    for (const auto core : chip.getDebugCores())
    {
        // The comma goes in front of each core but the first, so cores 0 and 2 give "0,2" with
        // none trailing.
        if (!text.empty())
            text += ',';
        text += std::to_string(core);
    }
    return text;
}

std::string debugPasswordOf(const std::string& globalNote)
{
    rapidjson::Document note;
    if (!parseJsonObject(note, globalNote))
        return {};
    // The iterator is compared with MemberEnd before it is used, because FindMember on an absent
    // name returns the end, which must not be dereferenced.
    const auto global = note.FindMember("global");
    if (global == note.MemberEnd() || !global->value.IsObject())
        return {};
    const auto password = global->value.FindMember("debug_password");
    if (password == global->value.MemberEnd() || !password->value.IsString())
        return {};
    return std::string(password->value.GetString(), password->value.GetStringLength());
}

// A document that is not a JSON object, or has no "port_options" object, passes as having no
// options. Only the names are checked, not their values, and `error` is left untouched on success.
bool checkPortOptions(const std::string& document, const std::string& comIf, std::string& error)
{
    rapidjson::Document options;
    if (!parseJsonObject(options, document))
        return true;
    const auto portOptions = options.FindMember("port_options");
    if (portOptions == options.MemberEnd() || !portOptions->value.IsObject())
        return true;
    for (const auto& member : portOptions->value.GetObject())
    {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        // Tested inside the loop, so an empty "port_options" object is accepted on any interface.
        // The comparison is case-sensitive: "CAN" does not count as "can".
        if (comIf != "can")
        {
            error = "The port option '" + name + "' does not apply: load takes port options only on a CAN port.";
            return false;
        }
        if (name != "bitrate" && name != "ta" && name != "sa")
        {
            error = "Unknown port option '" + name + "'; a CAN port takes 'bitrate', 'ta' and 'sa'.";
            return false;
        }
    }
    return true;
}
