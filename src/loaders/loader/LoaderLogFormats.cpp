#include "loaders/loader/LoaderLogFormats.h"

#include <array>
#include <string_view>
#include <utility>

namespace {

// Several loaders share a tag; the C29 UART tag is spelled as the peers' logs have always shown it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kFormats{{
    {"XblC29Loader", "[XBLC29%1%]:%2%"},
    {"XblEmuC29Loader", "[XBLC29Emu%1%]:%2%"},
    {"TiC29UartLoader", "[TIC9UART%1%]:%2%"},
    {"XblLoader", "[XBL%1%]:%2%"},
    {"ModbusLoader", "[XBL%1%]:%2%"},
    {"XcblLoader", "[XBL%1%]:%2%"},
    {"XcblTester", "[XBL%1%]:%2%"},
    {"XblTester", "[XBL%1%]:%2%"},
    {"Cl232Loader", "[CL232%1%]:%2%"},
    {"TemplateLoader", "[TMPL%1%]:%2%"},
    {"XblEmuLoader", "[TMPL%1%]:%2%"},
    {"Cl232EmuLoader", "[TMPL%1%]:%2%"},
    {"EmuLoader", "[TMPL%1%]:%2%"},
    {"EmuC29Loader", "[EMUC29%1%]:%2%"},
    {"TiC2000SciLoader", "[TIC2000BOOT%1%]:%2%"},
}};

} // namespace

std::string loaderLogFormat(const std::string& loaderClass)
{
    for (const auto& [name, format] : kFormats)
        if (loaderClass == name)
            return std::string(format);
    return {};
}
