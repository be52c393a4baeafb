/*
 * Extracts probe records from the text output of the probe utilities. The readers walk the output
 * through forEachLine, pick out the lines they know and append records or return values.
 * assignPortOptions runs separately once the list is complete, because its port texts depend on
 * the number of probes in each family.
 */
#include "torvex/impl/ProbeToolOutput.h"

#include <cctype>
#include <map>

namespace probe_output {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isHexDigit(char c)
{
    // The cast is needed because isxdigit is undefined for negative values, which a plain char
    // above 127 may be.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Calls `onLine` for each line of `output`, without its line feed.
template <typename OnLine>
bool forEachLine(const std::string& output, OnLine onLine)
{
    std::size_t begin = 0;
    while (begin < output.size())
    {
        std::size_t end = output.find('\n', begin);
        if (end == std::string::npos)
            end = output.size();
        // A callback that returns false ends the walk early, and forEachLine returns false as
        // well.
        if (!onLine(output.substr(begin, end - begin)))
            return false;
        // Steps over the line feed. "a\nb\n" gives "a" and "b" with no empty line at the end,
        // while empty lines in between are passed on.
        begin = end + 1;
    }
    return true;
}

std::vector<std::string> splitAtBlanks(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        const std::size_t begin = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        // Blanks at the end of the text leave nothing between begin and i, so they add no empty
        // field.
        if (i > begin)
            fields.push_back(text.substr(begin, i - begin));
    }
    return fields;
}

// "hhhh/hhhh" at the start: a USB vendor and product identifier.
bool startsWithUsbIds(const std::string& line)
{
    if (line.size() < 9 || line[4] != '/')
        return false;
    // The size check above makes index 8 valid; position 4 is the slash already tested.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 7, 8})
        if (!isHexDigit(line[i]))
            return false;
    return true;
}

} // namespace

bool extractField(const std::string& line, const std::string& label, std::string& value)
{
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start]))
        ++start;
    // On a blank line `start` equals the size, which compare accepts: it then compares an empty
    // text with the label.
    if (line.compare(start, label.size(), label) != 0)
        return false;
    value = trim(line.substr(start + label.size()));
    return true;
}

void readXds110(const std::string& output, std::vector<ProbeInfo>& probes)
{
    ProbeInfo current;
    current.adapter = "xds110";
    auto close = [&] {
        if (!current.serialNumber.empty())
            probes.push_back(current);
        // The record starts afresh, so a field missing from the next block cannot keep the value
        // of this one.
        current = ProbeInfo();
        current.adapter = "xds110";
    };
    forEachLine(output, [&](const std::string& line) {
        // A device line ends the block before it and opens the next. At the first one the current
        // record has no serial number yet, so nothing is added.
        if (line.find("<<<< Device") != std::string::npos)
            close();
        else if (!extractField(line, "Device Name:", current.name) && !extractField(line, "Version:", current.version) &&
            !extractField(line, "Serial Num:", current.serialNumber))
            extractField(line, "Mode:", current.mode);
        return true;
    });
    // No device line follows the last block, so it is added here.
    if (!current.serialNumber.empty())
        probes.push_back(current);
}

void readXds100(const std::string& output, std::vector<ProbeInfo>& probes)
{
    forEachLine(output, [&](const std::string& rawLine) {
        const std::string line = trim(rawLine);
        if (!startsWithUsbIds(line))
            return true;
        const auto fields = splitAtBlanks(line);
        // Name, version and serial number need three fields; a line with fewer is skipped.
        if (fields.size() < 3)
            return true;
        ProbeInfo probe;
        probe.adapter = "xds100";
        // "0403/a6d1  XDS100v3  TI0042" gives the name "XDS100v3 (0403/a6d1)", the version
        // "XDS100v3" and the serial number "TI0042".
        probe.name = fields[1] + " (" + fields[0] + ")";
        probe.version = fields[1];
        probe.serialNumber = fields[2];
        probes.push_back(probe);
        return true;
    });
}

std::vector<std::string> readXds2xxAddresses(const std::string& output)
{
    std::vector<std::string> addresses;
    forEachLine(output, [&](const std::string& line) {
        if (line.find("CCS Port Address (Specific)") == std::string::npos)
            return true;
        const auto hex = line.find("0x");
        if (hex == std::string::npos)
            return true;
        std::string address = trim(line.substr(hex));
        // Keeps the first word only: "0x0250 (first)" becomes "0x0250". Without a blank,
        // find_first_of gives npos and the whole text stays.
        address = address.substr(0, address.find_first_of(" \t"));
        if (!address.empty())
            addresses.push_back(address);
        return true;
    });
    return addresses;
}

bool readXds2xxSerialNumber(const std::string& output, std::string& serialNumber)
{
    static const std::string kWord = "serialNum";
    bool found = false;
    forEachLine(output, [&](const std::string& line) {
        const auto word = line.find(kWord);
        if (word == std::string::npos)
            return true;
        std::size_t i = word + kWord.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // The word alone is not enough: a line that mentions it without "=" or ":" next, such as
        // an echoed command, is passed over.
        if (i >= line.size() || (line[i] != '=' && line[i] != ':'))
            return true;
        const std::string value = trim(line.substr(i + 1));
        // An empty value does not end the search; a later line may still give one.
        if (value.empty())
            return true;
        serialNumber = value;
        found = true;
        return false;
    });
    return found;
}

void assignPortOptions(std::vector<ProbeInfo>& probes)
{
    // Counts every family before any port is written, so the first probe of a family already knows
    // whether others follow.
    std::map<std::string, std::size_t> perAdapter;
    for (const auto& probe : probes)
        ++perAdapter[probe.adapter];
    for (auto& probe : probes)
    {
        // Two xds110 probes with serial numbers A1 and B2 get "xds110:A1" and "xds110:B2", each
        // with its "xds110-2w" form; a single one gets plain "xds110". A probe without a serial
        // number gets no suffix even among several.
        const std::string suffix =
            perAdapter[probe.adapter] > 1 && !probe.serialNumber.empty() ? ":" + probe.serialNumber : "";
        probe.portOptions.clear();
        if (probe.adapter == "xds110")
            probe.portOptions = {"xds110" + suffix, "xds110-2w" + suffix};
        else if (probe.adapter == "xds100")
            probe.portOptions = {(probe.version.find("v3") != std::string::npos ? "xds100v3" : "xds100v2") + suffix};
        else if (probe.adapter == "xds2xx")
            probe.portOptions = {"xds2xx" + suffix};
        // An adapter of no known family has no options and so an empty port.
        probe.port = probe.portOptions.empty() ? "" : probe.portOptions.front();
    }
}

} // namespace probe_output
