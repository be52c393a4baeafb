#pragma once

#include "torvex/impl/ProbeInfo.h"

#include <string>
#include <vector>

// Readers of what TI's probe utilities print. They rely on a few line patterns only and ignore every other
// line; records are appended to `probes` without port options.
namespace probe_output {

// Skips leading white space of `line`; when the rest begins with `label`, `value` becomes the text after it,
// trimmed at both ends, and the result is true. Otherwise `value` is left alone.
bool extractField(const std::string& line, const std::string& label, std::string& value);

// xdsdfu -e: "<<<< Device" lines open a block of "Device Name:", "Version:", "Serial Num:" and "Mode:"
// lines; a block without a serial number gives no record.
void readXds110(const std::string& output, std::vector<ProbeInfo>& probes);
// xds100serial: lines beginning with a USB vendor/product pair ("0403/a6d1  XDS100v3  TI0042").
void readXds100(const std::string& output, std::vector<ProbeInfo>& probes);
// xds2xx_portchk: the "0x" addresses of "CCS Port Address (Specific)" lines, in order.
std::vector<std::string> readXds2xxAddresses(const std::string& output);
// xds2xx_conf get ... serialNum: the value of the first "serialNum=" or "serialNum:" line; false without one.
bool readXds2xxSerialNumber(const std::string& output, std::string& serialNumber);

// Gives each record its port options and port: a colon and the serial number are appended where more than
// one probe of the same family was found.
void assignPortOptions(std::vector<ProbeInfo>& probes);

} // namespace probe_output
