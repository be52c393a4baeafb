/*
 * Maps a loader's name to the names of its packet protocol and network layer through one fixed
 * table. In that table the CAN loaders pair "CanPacket" with "Iso15765Net", and the others use
 * "NoNet".
 */
#include "loaders/loader/LoaderProtocols.h"

#include <map>
#include <utility>

bool protocolsOfLoader(const std::string& loaderName, std::string& packetProtocol, std::string& netLayer)
{
    // Built on the first call and shared by later ones; it is only read after that, so concurrent
    // lookups do not disturb each other.
    static const std::map<std::string, std::pair<const char*, const char*>> table = {
        {"TemplateLoader", {"RaPacket", "NoNet"}},
        {"XblLoader", {"RaPacket", "NoNet"}},
        {"XblTester", {"RaPacket", "NoNet"}},
        {"XblC29Loader", {"RaPacket", "NoNet"}},
        {"Cl232Loader", {"RaPacket", "NoNet"}},
        {"TiC2000SciLoader", {"SerialPacket", "NoNet"}},
        {"TiStellarisUartLoader", {"StellarisPacket", "NoNet"}},
        {"ModbusLoader", {"ModbusPacket", "NoNet"}},
        {"TiC29UartLoader", {"TiC29BootPacket", "NoNet"}},
        {"XcblLoader", {"CanPacket", "Iso15765Net"}},
        {"XcblTester", {"CanPacket", "Iso15765Net"}},
        {"EmuLoader", {"RaPacket", "NoNet"}},
        {"EmuC29Loader", {"RaPacket", "NoNet"}},
        {"Cl232EmuLoader", {"RaPacket", "NoNet"}},
        {"XblEmuLoader", {"RaPacket", "NoNet"}},
        {"XblEmuC29Loader", {"RaPacket", "NoNet"}},
    };
    // The match is exact and case-sensitive. For an unknown name both output strings keep their
    // former contents, so the caller must test the result before using them.
    const auto found = table.find(loaderName);
    if (found == table.end())
        return false;
    packetProtocol = found->second.first;
    netLayer = found->second.second;
    return true;
}
