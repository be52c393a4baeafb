// The probe headers of the board-configuration files: XDS100 (versions 1 to 3), XDS110 (JTAG or two-wire
// cJTAG) and XDS2xx. Each is followed by the device section of the family.
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"
#include "kxemu/emu/ti_emu/TiEmuBoardLines.h"

#include <boost/format.hpp>

#include <locale>

using namespace board_indent;

namespace {

// Each probe header is put together from fixed line tables with the few variable values (serial
// number, USB product id, wiring) written between them. A table is cut exactly where such a value
// belongs, so many of them begin or end inside an open section: "$ name" opens one and "$ /"
// closes it. The order of the writes is therefore part of the format. After the header, each probe
// step hands the lower-cased family and the same stream to addMcuDefinition, whose result becomes
// its own.
const TiEmuBoardLine kXds100v1[] = {
    {kNone, "$ product"},
    {k2, "title=\"Texas Instruments XDS100 USB\""},
    {k2, "alias=TI_XDS100v1_USB"},
    {k2, "name=FTDI_FT2232"},
    {kNone, "$ /"},
    {kNone, "$ ftdi_ft2232"},
    {k2, "usb_vid=0x0403"},
};

// Continues the ftdi_ft2232 section after the usb_pid line, which is why it starts with keys and
// not with a section name.
const TiEmuBoardLine kXds100v1Rest[] = {
    {k2, "gpio_l0=\"TRSTn,Active_Low\""},
    {k2, "gpio_l1=\"EMU_Pin_Enable,Active_Low\""},
    {k2, "gpio_l2=\"EMU_Pin_0,Active_Low\""},
    {k2, "gpio_l3=\"EMU_Pin_1,Active_Low\""},
    {k2, "gpio_h0=\"SRSTn,Active_High\""},
    {k2, "gpio_h1=\"SRSTn_In,Active_Low\""},
    {k2, "gpio_h2=\"Power_Loss_Detect,Active_Low\""},
    {k2, "gpio_h3=\"Power_Loss_Reset,Active_High\""},
    {kNone, "$ /"},
    {kNone, "$ uscif"},
    {k2, "tdoedge=FALL"},
    {k2, "jtagboot_mode=disable"},
    {k2, "jtagboot_value=hiz"},
    {k2, "powerboot_mode=disable"},
    {k2, "powerboot_value=hiz"},
    {k2, "tclk_program=SPECIFIC"},
    {k2, "tclk_frequency=5.0MHz"},
    {kNone, "$ /"},
};

const TiEmuBoardLine kXds100v2[] = {
    {kNone, "$ product"},
    {k2, "title=\"Texas Instruments XDS100v2 USB\""},
    {k2, "alias=TI_XDS100v2_USB"},
    {k2, "name=FTDI_FT2232"},
    {kNone, "$ /"},
    {kNone, "$ ftdi_ft2232"},
    {k2, "usb_vid=0x0403"},
};

// Compared with version 1, gpio_l3 carries the adaptive clock and EMU_Pin_1 moves to gpio_h4.
// Cable disconnect and loopback lines are added, and the clock is given as 1.0 without a unit.
const TiEmuBoardLine kXds100v2Rest[] = {
    {k2, "gpio_l0=\"TRSTn,Active_Low\""},
    {k2, "gpio_l1=\"EMU_Pin_Enable,Active_Low\""},
    {k2, "gpio_l2=\"EMU_Pin_0,Active_Low\""},
    {k2, "gpio_l3=\"Adaptive_Clock,Active_High\""},
    {k2, "gpio_h0=\"SRSTn,Active_High\""},
    {k2, "gpio_h1=\"SRSTn_In,Active_Low\""},
    {k2, "gpio_h2=\"Power_Loss_Detect,Active_Low\""},
    {k2, "gpio_h3=\"Power_Loss_Reset,Active_High\""},
    {k2, "gpio_h4=\"EMU_Pin_1,Active_Low\""},
    {k2, "gpio_h5=\"Cable_Disconnect,Active_High\""},
    {k2, "gpio_h6=\"Loopback,Active_High\""},
    {k2, "$ /"},
    {k2, "$ uscif"},
    {k4, "tdoedge=FALL"},
    {k4, "jtagboot_mode=disable"},
    {k4, "jtagboot_value=hiz"},
    {k4, "powerboot_mode=disable"},
    {k4, "powerboot_value=hiz"},
    {k4, "tclk_program=SPECIFIC"},
    {k4, "tclk_frequency=1.0"},
    {k4, "loopback_mode=disable"},
    {k3, "loopback_value=disable"},
    {k2, "$ /"},
};

const TiEmuBoardLine kXds100v3[] = {
    {kNone, "$ product"},
    {k2, "title=\"Texas Instruments XDS100v3 USB\""},
    {k2, "alias=TI_XDS100v3_USB"},
    {k2, "name=FTDI_FT2232"},
    {kNone, "$ /"},
    {kNone, "$ ftdi_ft2232"},
    {k2, "usb_vid=0x0403"},
};

// Here gpio_h1 is Clock_Fail_Detect instead of SRSTn_In, and a second bank of apio lines follows.
// The uscif section appears twice, with the clock settings in the second one after dot7.
const TiEmuBoardLine kXds100v3Rest[] = {
    {k2, "gpio_l0=\"TRSTn,Active_Low\""},
    {k2, "gpio_l1=\"EMU_Pin_Enable,Active_Low\""},
    {k2, "gpio_l2=\"EMU_Pin_0,Active_Low\""},
    {k2, "gpio_l3=\"Adaptive_Clock,Active_High\""},
    {k2, "gpio_h0=\"SRSTn,Active_High\""},
    {k2, "gpio_h1=\"Clock_Fail_Detect,Active_High\""},
    {k2, "gpio_h2=\"Power_Loss_Detect,Active_Low\""},
    {k2, "gpio_h3=\"Power_Loss_Reset,Active_High\""},
    {k2, "gpio_h4=\"EMU_Pin_1,Active_Low\""},
    {k2, "gpio_h5=\"Cable_Disconnect,Active_High\""},
    {k2, "gpio_h6=\"Dot7_Bypass,Active_Low\""},
    {k2, "gpio_h7=\"Alternate_Io,Active_Low\""},
    {k2, "apio_l0=Unused"},
    {k2, "apio_l1=\"Jtag_Isolate,Active_High\""},
    {k2, "apio_l2=\"Clock_Fail_Enable,Active_High\""},
    {k2, "apio_l3=Unused"},
    {k2, "apio_h0=Unused"},
    {k2, "apio_h1=\"Status_0,Active_High\""},
    {k2, "apio_h2=\"Status_2,Active_High\""},
    {k2, "apio_h3=Unused"},
    {k2, "apio_h4=\"Jtag_Loopback,Active_High\""},
    {k2, "apio_h5=\"Status_1,Active_High\""},
    {k2, "apio_h6=Unused"},
    {k2, "apio_h7=Unused"},
    {k2, "$ /"},
    {k2, "$ uscif"},
    {k4, "tdoedge=FALL"},
    {k4, "jtagboot_mode=disable"},
    {k4, "jtagboot_value=hiz"},
    {k4, "powerboot_mode=disable"},
    {k4, "powerboot_value=hiz"},
    {k4, "jtag_isolate=disable"},
    {k2, "$ /"},
    {k2, "$ dot7"},
    {k4, "dts_usage=nothing"},
    {k2, "$ /"},
    {k2, "$ uscif"},
    {k4, "tclk_program=SPECIFIC"},
    {k4, "tclk_frequency=1.0"},
    {k2, "$ /"},
};

// Starts inside the sepk section that writeSepkStart leaves open and ends with dot7 just opened,
// so one of the two wiring tables must follow directly.
const TiEmuBoardLine kXds110Sepk[] = {
    {k2, "pod_supply=0"},
    {k2, "pod_voltage_selection=0"},
    {k2, "pod_voltage=0"},
    {kNone, "$ /"},
    {kNone, "$ product"},
    {k2, "title=\"Texas Instruments XDS110 USB\""},
    {k2, "alias=TI_XDS110_USB"},
    {k2, "name=XDS110"},
    {kNone, "$ /"},
    {kNone, "$ uscif"},
    {k2, "tdoedge=FALL"},
    {k2, "tclk_program=DEFAULT"},
    {k2, "tclk_frequency=2.5MHz"},
    {k2, "jtag_isolate=enable"},
    {kNone, "$ /"},
    {kNone, "$ dot7"},
};

// Fills the open dot7 section for two-wire cJTAG, the case of the adapter name "XDS110-2W".
const TiEmuBoardLine kXds110TwoWire[] = {
    {k2, "dts_usage=enable"},
    {k2, "dts_type=xds110"},
    {k2, "dts_program=emulator"},
    {k2, "dts_frequency=1.0MHz"},
    {k2, "ts_format=oscan2"},
    {k2, "ts_pin_width=only_two"},
};

const TiEmuBoardLine kXds110Jtag[] = {
    {k2, "dts_usage=nothing"},
};

// The first line closes the dot7 section, whichever wiring table filled it.
const TiEmuBoardLine kXds110Rest[] = {
    {kNone, "$ /"},
    {kNone, "$ swd"},
    {k2, "swd_debug=disabled"},
    {k2, "swo_data=aux_uart"},
    {kNone, "$ /"},
};

// Ends inside uscif so that an ecom_serial line can still join that section. This probe has no
// sepk section and so does not use writeSepkStart.
const TiEmuBoardLine kXds2xxStart[] = {
    {kNone, "# config version=3.5"},
    {kNone, "$ uscif"},
    {kTab, "ecom_drvr=xds2xxu.out"},
    {kTab, "ecom_port=0"},
};

// Closes the first uscif section and opens a second one further down for the boot, clock and
// loopback settings. The mix of tabs and spaces is part of the data and should not be evened out.
const TiEmuBoardLine kXds2xxRest[] = {
    {kNone, "$ /"},
    {kNone, "$ xds2xx"},
    {kTab, "bio_0=\"BIO_0,Active_High\""},
    {kTab, "bio_1=\"BIO_1,Active_High\""},
    {kTab, "bio_2=\"BIO_2,Active_High\""},
    {kTab, "bio_3=\"BIO_3,Active_High\""},
    {kTab, "txd1=\"TXD1,Active_High\""},
    {kTab, "rxd1=\"RXD1,Active_High\""},
    {kTab, "expio_4=\"EXPIO_4,Active_High\""},
    {k2, "expio_5=\"EXPIO_5,Active_High\""},
    {kTab, "expio_6=\"EXPIO_6,Active_High\""},
    {kTab, "expio_7=\"EXPIO_7,Active_High\""},
    {kNone, "$ /"},
    {kNone, "$ uscif"},
    {kTab, "jtagboot_mode=disable"},
    {kTab, "jtagboot_value=hiz"},
    {kTab, "powerboot_mode=disable"},
    {k2, "powerboot_value=hiz"},
    {kTab, "tclk_program=SPECIFIC"},
    {kTab, "tclk_frequency=10.0MHz"},
    {kTab, "loopback_mode=disable"},
    {kTab, "loopback_value=disable"},
    {k2, "jtag_isolate=enable"},
    {kTab, "extrareset_system=false"},
    {kNone, "$ /"},
    {kNone, "$ dot7"},
    {kTab, "dts_usage=nothing"},
    {kNone, "$ /"},
    {kNone, "$ swd"},
    {kTab, "swd_debug=disabled"},
    {kTab, "swo_data=aux_uart"},
    {kNone, "$ /"},
};

// The lines every USB probe of the "sepk" kind opens with, up to its serial number.
void writeSepkStart(std::ostream& out, const char* podDriver, const std::string& serialNumber)
{
    // The section stays open on return, because the callers differ: XDS100 closes it at once,
    // while XDS110 first adds its pod supply lines.
    out << "# config version=3.5\n$ sepk\n";
    out << k2 << "pod_drvr=" << podDriver << '\n';
    out << k2 << "pod_port=0\n";
    // Without a serial number the whole line is left out, rather than written with an empty value.
    // The text goes in as it is, so it must not hold a line break; create() checks that before it
    // calls a probe step.
    if (!serialNumber.empty())
        out << k2 << "pod_serial=" << serialNumber << '\n';
}

std::string lowerCase(std::string text)
{
    // A default-constructed locale is a copy of the program's global one, so the conversion
    // follows that setting.
    const std::locale locale;
    for (char& c : text)
        c = std::tolower(c, locale);
    return text;
}

} // namespace

bool TiEmuBoardFile::createXds100BoardConfig(int version, std::string family, int productId,
                                             const std::string& serialNumber, const std::vector<int>& c29Cores,
                                             std::ostream& out)
{
    // Versions 1 and 2 share one pod driver and version 3 has its own. This is written before the
    // version is checked, so an unsupported version returns false with text already in `out`;
    // create() then drops the text and makes no file.
    writeSepkStart(out, version == 3 ? "libjioserdesusbv3.so" : "libjioserdesusb.so", serialNumber);
    out << "$ /\n";
    // The id is printed in lower-case hexadecimal without padding: create()'s default 0xA6D0 for
    // versions 1 and 2 becomes "  usb_pid=0xa6d0". A zero id never arrives from create(), which
    // replaces it with the version's default.
    const std::string productLine =
        str(boost::format("%1%usb_pid=0x%2$x\n") % k2 % static_cast<unsigned int>(productId));
    // In each case the product line goes between the two tables, right after usb_vid, while the
    // ftdi_ft2232 section is still open.
    switch (version)
    {
    case 1:
        writeBoardLines(out, kXds100v1);
        out << productLine;
        writeBoardLines(out, kXds100v1Rest);
        break;
    case 2:
        writeBoardLines(out, kXds100v2);
        out << productLine;
        writeBoardLines(out, kXds100v2Rest);
        break;
    case 3:
        writeBoardLines(out, kXds100v3);
        out << productLine;
        writeBoardLines(out, kXds100v3Rest);
        break;
    default:
        return fail(str(boost::format("XDS100v%1% not supported.") % version));
    }
    // Lower-casing here lets the description spell the family in either case. A refused family
    // makes the whole step false, although the probe header is already in the stream.
    return addMcuDefinition(Xds100, lowerCase(std::move(family)), c29Cores, out);
}

bool TiEmuBoardFile::createXds110BoardConfig(std::string family, const std::string& serialNumber, bool twoWire,
                                             const std::vector<int>& c29Cores, std::ostream& out)
{
    writeSepkStart(out, "libjioxds110.so", serialNumber);
    writeBoardLines(out, kXds110Sepk);
    // Exactly one of the two tables is written, so dts_usage appears once, as "enable" or as
    // "nothing".
    if (twoWire)
        writeBoardLines(out, kXds110TwoWire);
    else
        writeBoardLines(out, kXds110Jtag);
    writeBoardLines(out, kXds110Rest);
    return addMcuDefinition(Xds110, lowerCase(std::move(family)), c29Cores, out);
}

bool TiEmuBoardFile::createXds2xxBoardConfig(std::string family, const std::string& serialNumber,
                                             const std::vector<int>& c29Cores, std::ostream& out)
{
    writeBoardLines(out, kXds2xxStart);
    // The serial number has the key ecom_serial here, not pod_serial, and has to come before
    // kXds2xxRest, whose first line closes the section.
    if (!serialNumber.empty())
        out << k2 << "ecom_serial=" << serialNumber << '\n';
    writeBoardLines(out, kXds2xxRest);
    return addMcuDefinition(Xds2xx, lowerCase(std::move(family)), c29Cores, out);
}
