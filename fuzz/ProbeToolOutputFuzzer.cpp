// What TI's probe utilities print, read by probe discovery. Every reader takes the same text; records must
// be well formed: a known family, a serial number, trimmed single-line fields and a port that is the first
// of the port options.
#include "torvex/impl/ProbeToolOutput.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool trimmedLine(const std::string& text)
{
    const std::string blanks = " \t\r\n\v\f";
    if (text.find('\n') != std::string::npos)
        return false;
    return text.empty() || (blanks.find(text.front()) == std::string::npos && blanks.find(text.back()) == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string output(reinterpret_cast<const char*>(data), size);
    std::vector<ProbeInfo> probes;
    probe_output::readXds110(output, probes);
    probe_output::readXds100(output, probes);
    for (const auto& address : probe_output::readXds2xxAddresses(output))
        if (address.compare(0, 2, "0x") != 0 || address.find_first_of(" \t\n") != std::string::npos)
            abort();
    std::string serialNumber;
    if (probe_output::readXds2xxSerialNumber(output, serialNumber) && (serialNumber.empty() || !trimmedLine(serialNumber)))
        abort();
    probe_output::assignPortOptions(probes);
    for (const auto& probe : probes)
    {
        if ((probe.adapter != "xds110" && probe.adapter != "xds100") || probe.serialNumber.empty())
            abort();
        for (const std::string* field : {&probe.serialNumber, &probe.name, &probe.version, &probe.mode})
            if (!trimmedLine(*field))
                abort();
        if (probe.portOptions.empty() || probe.port != probe.portOptions.front())
            abort();
    }
    return 0;
}
