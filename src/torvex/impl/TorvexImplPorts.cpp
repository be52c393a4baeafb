// Ports: the port texts of the active configuration's interface, the port information document, and the
// cancel request that stops a probe discovery in progress.
#include "torvex/impl/TorvexImpl.h"

#include "comm/adapters/SerialPortEnumerator.h"
#include "emu/EmuAdapterFactory.h"
#include "torvex/impl/EngineSettings.h"
#include "torvex/impl/JsonString.h"
#include "torvex/impl/ProbeDiscovery.h"

#include <boost/format.hpp>

#include <algorithm>
#include <map>

namespace {

const char* const kNoTiSupportNote = "JTAG detection is unavailable because ccs-base-path is not set. Use "
                                     "set_ccs_base_path to point Torvex at a TI EmuPack (a CCS ccs_base directory).";

// Offered whenever at most one probe of their family (the first six characters) was found.
const char* const kBareProbeNames[] = {"xds100v1", "xds100v2", "xds100v3", "xds110", "xds110-2w", "xds2xx"};

void addUnique(std::vector<std::string>& ports, const std::string& text)
{
    // A linear search keeps the first occurrence and the order of arrival, which is enough for
    // short port lists.
    if (std::find(ports.begin(), ports.end(), text) == ports.end())
        ports.push_back(text);
}

// By the text before the first colon, then by the rest: a bare name precedes the same name with a serial
// number, and every "xds110" text precedes every "xds110-2w" text.
void sortPortTexts(std::vector<std::string>& ports)
{
    // Comparing whole texts would not do: "-" sorts before ":", so "xds110-2w" would land ahead of
    // "xds110:123". Split at the colon, "xds110" is compared with "xds110-2w" and comes first.
    auto split = [](const std::string& text) {
        const auto colon = text.find(':');
        if (colon == std::string::npos)
            return std::make_pair(text, std::string());
        return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
    };
    std::stable_sort(ports.begin(), ports.end(),
        [&](const std::string& a, const std::string& b) { return split(a) < split(b); });
}

void writeMember(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key, const std::string& text)
{
    writer.Key(key);
    writeJsonString(writer, text);
}

} // namespace

// Gathers custom channels, then the probes found, then bare probe names. The order does not matter
// here, because getPorts sorts the list afterwards.
void TorvexImpl::collectJtagPorts(std::vector<std::string>& ports)
{
    std::string channel;
    for (bool more = EmuAdapterFactory::getFirstChannelName(EmuAdapterFactory::TiEmu, channel); more;
         more = EmuAdapterFactory::getNextChannelName(EmuAdapterFactory::TiEmu, channel))
        ports.push_back(boost::str(boost::format("custom:%1%") % channel));

    {
        std::lock_guard<std::mutex> lock(canceller.mutex);
        // Clears a request left over from an earlier discovery, which could otherwise end this one
        // at its start. The flag is shared with requestCancel, hence the mutex.
        canceller.cancelled = false;
    }
    std::vector<ProbeInfo> probes;
    std::string notes;
    ProbeDiscovery::discoverProbes(settings->get("ccs-base-path", ""), probes, notes, &canceller);

    std::map<std::string, std::size_t> perFamily;
    for (const auto& probe : probes)
    {
        // A known serial number replaces whatever follows the colon: "xds110:abc" with serial
        // number 123 becomes "xds110:123". An option without a colon is kept whole and gets the
        // number appended.
        for (const auto& option : probe.portOptions)
            addUnique(ports,
                probe.serialNumber.empty() ? option : option.substr(0, option.find(':')) + ":" + probe.serialNumber);
        // Counted per probe, not per option, so one probe with several options still counts once.
        // The lookup below matches only if the adapter text is the six-character family name.
        ++perFamily[probe.adapter];
    }
    // A bare name does not say which of several probes is meant. Two "xds110" probes therefore
    // drop both "xds110" and "xds110-2w", while a family with no probe reads as 0 and stays on
    // offer.
    for (const std::string name : kBareProbeNames)
        if (perFamily[name.substr(0, 6)] <= 1)
            addUnique(ports, name);
}

// Lists ports for the active configuration's interface only. Without an active configuration the
// list comes back empty and listingSupported keeps the caller's value.
void TorvexImpl::getPorts(std::vector<std::string>& ports, bool& listingSupported)
{
    ports.clear();
    if (!configurator.isActivated())
        return;
    std::string comInterface;
    configurator.getComInterface(comInterface);
    if (comInterface == "serial")
    {
        SerialPortEnumerator::enumeratePorts(ports);
        listingSupported = true;
        return;
    }
    if (comInterface == "can")
    {
        // Tells the caller that the empty list means ports cannot be listed, not that none were
        // found.
        listingSupported = false;
        return;
    }
    // Read once, so the list and the support flag reported with it agree.
    const bool tiSupport = jtagAvailable;
    if (tiSupport)
        collectJtagPorts(ports);
    sortPortTexts(ports);
    listingSupported = tiSupport;
}

// Describes serial ports and probes together, whatever configuration is active, whereas getPorts
// follows the selected interface.
int32_t TorvexImpl::getPortInfo(std::string& json)
{
    const bool tiSupport = jtagAvailable;
    const std::string ccsBasePath = settings->get("ccs-base-path", "");

    std::vector<std::string> serialPorts;
    SerialPortEnumerator::enumeratePorts(serialPorts);
    std::vector<ProbeInfo> probes;
    std::string notes;
    // No canceller is passed, so requestCancel does not reach this discovery. Without TI support
    // the probe list stays empty and a note gives the reason.
    if (tiSupport)
        ProbeDiscovery::discoverProbes(ccsBasePath, probes, notes, nullptr);

    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("ports");
    writer.StartArray();
    for (const auto& port : serialPorts)
    {
        writer.StartObject();
        writeMember(writer, "interface", "serial");
        writeMember(writer, "port", port);
        writer.EndObject();
    }
    for (const auto& probe : probes)
    {
        writer.StartObject();
        writeMember(writer, "interface", "jtag");
        writeMember(writer, "port", probe.port);
        writeMember(writer, "adapter", probe.adapter);
        writer.Key("portOptions");
        writer.StartArray();
        for (const auto& option : probe.portOptions)
            writeJsonString(writer, option);
        writer.EndArray();
        // These members are optional: an empty value is left out, not written as an empty string.
        // The pairs hold pointers, which avoids copying the texts.
        for (const auto& [key, value] : {std::make_pair("serialNumber", &probe.serialNumber),
                 std::make_pair("name", &probe.name), std::make_pair("version", &probe.version),
                 std::make_pair("mode", &probe.mode)})
            if (!value->empty())
                writeMember(writer, key, *value);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("jtagAvailable");
    writer.Bool(tiSupport);
    writeMember(writer, "ccsBasePath", ccsBasePath);
    writer.Key("notes");
    writer.StartArray();
    // The array holds at most one note: the missing support, or what the discovery had to say.
    if (!tiSupport)
        writeJsonString(writer, kNoTiSupportNote);
    else if (!notes.empty())
        writeJsonString(writer, notes);
    writer.EndArray();
    writer.EndObject();
    json.assign(text.GetString(), text.GetSize());
    return 0;
}

// Returns 0 even when no discovery is running. Such an early request has no lasting effect, since
// collectJtagPorts clears the flag before it starts.
int32_t TorvexImpl::requestCancel()
{
    canceller.cancel();
    return 0;
}
