// The device sections of the board-configuration files (each family's JTAG scan chain with its routers,
// access ports and cores) and the driver settings that give the adapter one core per access port. XDS100
// and XDS110 probes drive the cores through the 510 drivers (tixds28x for C28x cores), XDS2xx probes
// through the 560 drivers.
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"
#include "kxemu/emu/ti_emu/TiEmuBoardLines.h"

#include <boost/format.hpp>

using namespace board_indent;

namespace {

// Chooses the scan-chain text and the driver settings for one device family. addMcuDefinition
// stores the settings as JSON in mGtiSettings and writes the device section to the caller's
// stream. Families in kFamilies have one debugged core and a fixed section, while 29h850 is
// assembled from a core list placed between kC29Start and kC29End. In kFamilies the name after
// "xds2xx/" must be that of an "@" entry in the family's section, so a rename has to touch both.
// Where a table gives "subpaths=", it equals the number of "&" entries opened directly beneath
// that device.
const TiEmuBoardLine kC280[] = {
    {k2, "@ c28xx family=tms320c28xx irbits=38 drbits=1"},
    {k2, "# /"},
};

// "concerto" and "concerto36" differ only in the indentation of the C28x core.
template <const char* const& C28xIndent>
void writeConcerto(std::ostream& out)
{
    // The table is local because one indent depends on the template argument. Adjacent string
    // literals, as in cs_dap_0, join into one text, so the space that ends the first one is what
    // separates its last attribute from the next.
    const TiEmuBoardLine lines[] = {
        {k2, "@ icepick_c_0 family=icepick_c irbits=6 drbits=1 subpaths=2"},
        {k4, "& c28x address=17 default=no custom=no force=yes pseudo=no"},
        {C28xIndent, "@ c28xx_0 family=tms320c28xx irbits=38 drbits=1"},
        {k4, "& m3 address=16 default=no custom=no force=yes pseudo=no"},
        {k6, "@ cs_dap_0 family=cs_dap irbits=4 drbits=1 subpaths=1 identify=0 revision=Legacy "
             "systemresetwhileconnected=1"},
        {k8, "& cortexm3 type=debug address=0 default=no custom=no force=yes pseudo=yes"},
        {k10, "@ cs_child_0 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
        {k10, "@ cortex_m3_0 family=cortex_mxx irbits=0 drbits=0 identify=0x02000000 traceid=0x0"},
        {k8, "& /"},
        {k4, "& /"},
        {k2, "# /"},
    };
    writeBoardLines(out, lines);
}

// CPU2 on subpath_1 is listed before CPU1 on subpath_0. Sibling subpaths are not closed one by
// one: a single "& /" follows the last of them. The settings in kFamilies refer to c28xx_cpu1
// only, though the section describes both CPUs.
const TiEmuBoardLine kDelfino2[] = {
    {k2, "@ icepick_c_0 family=icepick_c irbits=6 drbits=1 subpaths=2"},
    {k4, "& subpath_1 address=17 default=no custom=no force=yes pseudo=no"},
    {k6, "@ cs_child_1 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k2Tab, "@ c28xx_cpu2 family=tms320c28xx irbits=38 drbits=1"},
    {k6, "@ cpu2_cla1 family=cla1 irbits=0 drbits=0"},
    {k4, "& subpath_0 address=16 default=no custom=no force=yes pseudo=no"},
    {k2Tab, "@ cs_child_0 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k2Tab, "@ c28xx_cpu1 family=tms320c28xx irbits=38 drbits=1"},
    {k2Tab, "@ cpu1_cla1 family=cla1 irbits=0 drbits=0"},
    {k4, "& /"},
    {k2, "# /"},
};

const TiEmuBoardLine kPiccolo3[] = {
    {k2, "@ icepick_c_0 family=icepick_c irbits=6 drbits=1 subpaths=1"},
    {k4, "& subpath_0 address=16 default=no custom=no force=yes pseudo=no"},
    {k6, "@ cs_child_0 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k6, "@ c28xx family=tms320c28xx irbits=38 drbits=1"},
    {k6, "@ cla1_0 family=cla2 irbits=0 drbits=0"},
    {k4, "& /"},
    {k2, "# /"},
};

// Only the core hangs on the router here. Its indent is k7, unlike devices on this level in the
// other sections, so a line copied from a neighbouring table would change the layout.
const TiEmuBoardLine kPiccolo4[] = {
    {k2, "@ icepick_c_0 family=icepick_c irbits=6 drbits=1 subpaths=1 systemresetsupported=1"},
    {k4, "& subpath_0 address=16 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k7, "@ c28xx_cpu1 family=tms320c28xx irbits=38 drbits=1"},
    {k4, "& /"},
    {k2, "# /"},
};

// The unlock keys are zero placeholders.
const TiEmuBoardLine kDelfino3[] = {
    {k2, "@ icepick_c_0 family=icepick_c irbits=6 drbits=1 subpaths=4"},
    {k4, "& subpath_3 address=19 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k6, "@ jlm family=ajsm irbits=4 drbits=1 unlock_key_w0=0x0 unlock_key_w1=0x0 unlock_key_w2=0x0 "
         "unlock_key_w3=0x0"},
    {k4, "& cm address=18 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k6, "@ cs_dap_0 family=cs_dap irbits=4 drbits=1 subpaths=1 identify=0 revision=Legacy"},
    {k8, "& cortexm4 type=legacy address=0 default=no custom=no force=yes pseudo=yes"},
    {k10, "@ cs_child_2 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k10, "@ cortex_m4_0 family=cortex_mxx irbits=0 drbits=0 identify=0x02000000 traceid=0x0"},
    {k8, "& /"},
    {k4, "& subpath_1 address=17 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k6, "@ cs_child_1 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k6, "@ c28xx_cpu2 family=tms320c28xx irbits=38 drbits=1"},
    {k6, "@ cpu2_cla1 family=cla2 irbits=0 drbits=0"},
    {k4, "& subpath_0 address=16 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k6, "@ cs_child_0 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k6, "@ c28xx_cpu1 family=tms320c28xx irbits=38 drbits=1"},
    {k6, "@ cpu1_cla1 family=cla2 irbits=0 drbits=0"},
    {k4, "& /"},
    {k2, "# /"},
};

// The zone lock keys are zero and "UNINITIALIZED" placeholders.
const TiEmuBoardLine k28p650[] = {
    {k2, "@ icepick_c_0 family=icepick_c irbits=6 drbits=1 subpaths=2 systemresetsupported=1 "
         "systemresetwhileconnected=1"},
    {k4, "& subpath_1 address=19 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k6, "@ jlm family=ajsm irbits=4 drbits=1 unlock_key_w0=0x00000000 unlock_key_w1=0x00000000 "
         "unlock_key_w2=0x00000000 unlock_key_w3=0x00000000 z1_unlock_key_w0=UNINITIALIZED "
         "z1_unlock_key_w1=UNINITIALIZED z1_unlock_key_w2=UNINITIALIZED z1_unlock_key_w3=UNINITIALIZED "
         "z2_unlock_key_w0=UNINITIALIZED z2_unlock_key_w1=UNINITIALIZED z2_unlock_key_w2=UNINITIALIZED "
         "z2_unlock_key_w3=UNINITIALIZED"},
    {k4, "& subpath_0 address=16 default=no custom=no force=yes pseudo=no cancelreset=0x0"},
    {k6, "@ cs_child_0 family=cs_child irbits=0 drbits=0 address=0xE0042000 identify=0x4BC44C09"},
    {k6, "@ c28xx_cpu1 family=tms320c28xx irbits=38 drbits=1"},
    {k6, "@ cpu1_cla1 family=cla1 irbits=0 drbits=0"},
    {k4, "& /"},
    {k2, "# /"},
};

// Stops just after opening subpath_0, so that the C29 cores written next fall inside it and
// kC29End can close the level. The two sec_ap names must stay equal to those in kSecApNames, and
// cortex_m4_0 is spelled out again in c29Settings.
const TiEmuBoardLine kC29Start[] = {
    {k2, "@ cs_dap_0 family=cs_dap irbits=4 drbits=1 subpaths=3 identify=0 revision=Legacy "
         "systemresetwhileconnected=1"},
    {k4, "& subpath_2 type=legacy address=2 default=no custom=no force=yes pseudo=yes"},
    {k6, "@ sec_ap_hsm family=sec_ap irbits=0 drbits=0 identify=0x02000002"},
    {k6, "@ sec_ap_c29 family=sec_ap irbits=0 drbits=0 identify=0x02000003"},
    {k4, "& subpath_1 type=legacy address=1 default=no custom=no force=yes pseudo=yes"},
    {k6, "@ cortex_m4_0 family=cortex_mxx irbits=0 drbits=0 identify=0x02000001 traceid=0"},
    {k4, "& subpath_0 type=legacy address=0 default=no custom=no force=yes pseudo=yes"},
};

const TiEmuBoardLine kC29End[] = {
    {k4, "& /"},
    {k2, "# /"},
};

// A family of single-core settings: the core, and its driver with XDS100/XDS110 and with XDS2xx probes.
struct Family
{
    const char* name;
    // The "xds2xx/" prefix is the same for each adapter type, XDS100 and XDS110 included.
    const char* core;
    const char* driver510;
    const char* driver560;
    // A plain function pointer, so the fixed tables and both writeConcerto variants fit the same
    // kind of entry.
    void (*write)(std::ostream&);
};

// Taking the array by reference keeps its length in the type and yields one function per table, so
// tables of different lengths can share the pointer type in Family. The argument must have static
// storage duration; a local array cannot be used.
template <const auto& Lines>
void writeSection(std::ostream& out)
{
    writeBoardLines(out, Lines);
}

const Family kFamilies[] = {
    {"c280", "xds2xx/c28xx", "tixds28x", "tixds560c28x", writeSection<kC280>},
    {"concerto", "xds2xx/cortex_m3_0", "tixds510cortexm", "tixds560cortexm", writeConcerto<k6>},
    {"concerto36", "xds2xx/cortex_m3_0", "tixds510cortexm", "tixds560cortexm", writeConcerto<k5>},
    {"delfino2", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x", writeSection<kDelfino2>},
    {"piccolo4", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x", writeSection<kPiccolo4>},
    {"delfino3", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x", writeSection<kDelfino3>},
    {"28p650", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x", writeSection<k28p650>},
    {"piccolo3", "xds2xx/c28xx", "tixds28x", "tixds560c28x", writeSection<kPiccolo3>},
};

// Kept apart from kFamilies because it needs several settings elements and a section that depends
// on the core list.
const char* const kC29Family = "29h850";
// The two security access ports of a C29 device, at access-port numbers 2 and 3.
const char* const kSecApLabels[] = {"HSM", "C29"};
// Paired by index with kSecApLabels: index 0 gives HSM, sec_ap_hsm and port 2; index 1 gives C29,
// sec_ap_c29 and port 3.
const char* const kSecApNames[] = {"sec_ap_hsm", "sec_ap_c29"};
constexpr int kFirstSecApNumber = 2;

// Builds one JSON object whose "settings" array holds the two security ports, CPU1, the Cortex-M4
// and then the further C29 cores. The list {1, 2, 3} gives six elements, the last two being
// c29xx_cpu2 and c29xx_cpu3.
std::string c29Settings(TiEmuBoardFile::AdapterType adapter, const std::vector<int>& cores)
{
    const bool xds2xx = adapter == TiEmuBoardFile::Xds2xx;
    const char* const secApDriver = xds2xx ? "tixds560sec_ap" : "tixds510sec_ap";
    const char* const c29Driver = xds2xx ? "tixds560c29x" : "tixds510c29x";
    const char* const cortexDriver = xds2xx ? "tixds560cortexm" : "tixds510cortexm";

    std::string settings = "{\"settings\":[";
    // The comma goes in front of an element, and only the very first one has none, so the array
    // cannot end in a stray comma even when the core list adds nothing.
    for (int i = 0; i < 2; ++i)
        settings += str(boost::format("%5%{\"params\":{\"properties\":[{\"name\":\"%1% SEC-AP port\",\"value\":\"%2%\"},"
                                      "{\"name\":\"%1% SEC-AP version\",\"value\":\"1\"}],\"core\":\"xds2xx/%3%\","
                                      "\"apSelectNumber\":%2%},\"driver\":\"%4%\"}") %
                        kSecApLabels[i] % (kFirstSecApNumber + i) % kSecApNames[i] % secApDriver %
                        (i == 0 ? "" : ","));
    settings += str(boost::format(",{\"params\":{\"core\":\"xds2xx/c29xx_cpu1\"},\"driver\":\"%1%\"}") % c29Driver);
    settings += str(boost::format(",{\"params\":{\"core\":\"xds2xx/cortex_m4_0\"},\"driver\":\"%1%\"}") % cortexDriver);
    // CPU1 has its element above whether or not the list names it.
    for (const int core : cores)
        if (core != 1)
            settings += str(boost::format(",{\"params\":{\"core\":\"xds2xx/c29xx_cpu%1%\"},\"driver\":\"%2%\"}") %
                            core % c29Driver);
    return settings + "]}";
}

void writeC29Section(std::ostream& out, const std::vector<int>& cores)
{
    writeBoardLines(out, kC29Start);
    // Walks the list backwards, so {1, 2, 3} is written as CPU3, CPU2, CPU1, the descending order
    // the two-CPU tables use as well. The address takes core - 1 as a digit between "0x01" and
    // "000": core 1 gives 0x010000, core 3 gives 0x012000. It is a single digit for cores 1 to 10.
    // The subtraction is widened so that it cannot overflow for the smallest int.
    for (auto core = cores.rbegin(); core != cores.rend(); ++core)
        out << k6
            << str(boost::format("@ c29xx_cpu%1% family=tms320c29xx irbits=0 drbits=0 address=0x01%2%000 "
                                 "identify=0x02000000") %
                   *core % (static_cast<long long>(*core) - 1))
            << '\n';
    writeBoardLines(out, kC29End);
}

} // namespace

bool TiEmuBoardFile::addMcuDefinition(AdapterType adapter, const std::string& family, const std::vector<int>& c29Cores,
                                      std::ostream& out)
{
    if (family == kC29Family)
    {
        // Refused before mGtiSettings or the stream is touched, so no partial definition is left
        // behind.
        if (adapter == Xds100)
            return fail(str(boost::format("Target %1% not supported for XDS100.") % family));
        // An empty list means CPUs 1 to 3. The same list goes to both functions below, which keeps
        // the further cores in settings and section alike.
        const std::vector<int> cores = c29Cores.empty() ? std::vector<int>{1, 2, 3} : c29Cores;
        mGtiSettings = c29Settings(adapter, cores);
        writeC29Section(out, cores);
        return true;
    }
    for (const Family& known : kFamilies)
        if (family == known.name)
        {
            // For piccolo4 on an XDS110 this gives
            // {"settings":[{"params":{"core":"xds2xx/c28xx_cpu1"},"driver":"tixds28x"}]}; on an
            // XDS2xx only the driver changes, to tixds560c28x.
            mGtiSettings = str(boost::format("{\"settings\":[{\"params\":{\"core\":\"%1%\"},\"driver\":\"%2%\"}]}") %
                               known.core % (adapter == Xds2xx ? known.driver560 : known.driver510));
            known.write(out);
            return true;
        }
    return fail(str(boost::format("Target %1% not supported.") % family));
}
