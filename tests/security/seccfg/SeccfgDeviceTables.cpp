/*
 * Supplies the fixed address tables the seccfg tests work from: the part's peripheral blocks and
 * the memory its default flash kernel occupies. The kernel's peripherals are picked by name out of
 * the block list, so peripheral addresses are written once. Each call builds fresh values, which a
 * test may edit without affecting another.
 */
#include "SeccfgDeviceTables.h"

#include <string>

namespace seccfgtest {

namespace {

constexpr uint32_t KB = 1024;

// The end is inclusive, hence the minus one: a default 4 kB block at 0x30200000 ends at
// 0x30200FFF.
SecurityPeripheralExtent block(const std::string& name, uint32_t start, uint32_t size = 4 * KB)
{
    return {name, start, start + size - 1};
}

} // namespace

std::vector<SecurityPeripheralExtent> devicePeripherals()
{
    std::vector<SecurityPeripheralExtent> blocks = {
        block("CPU_SYS_REGS", 0x30200000),
        block("PER_CFG_REGS_WD_REGS", 0x30208000),
        block("CPUTIMER0_REGS", 0x30218000),
        block("CPUTIMER1_REGS", 0x30219000),
        block("CPUTIMER2_REGS", 0x3021A000),
        block("IPC_CPU1_SEND_REGS_HSM_CH0", 0x30226000),
        block("IPC_CPU1_SEND_REGS_HSM_CH1", 0x30227000),
        block("IPC_CPU1_RECV_REGS_HSM_CH0", 0x30246000),
        block("IPC_CPU1_RECV_REGS_HSM_CH1", 0x30247000),
        block("GPIO_DATA_REGS", 0x30268000),
        block("GPIO_DATA_READ_REGS", 0x30269000),
        block("HSM_MAILBOX", 0x302C0000, 8 * KB),
    };
    const char* const mcan = "ABCDEF";
    for (uint32_t i = 0; i < 6; ++i)
    {
        // Each MCAN takes 0x8000 bytes of address space, with its registers 0x4000 above its
        // message RAM: index 5 gives 0x60048000 and 0x6004C000.
        blocks.push_back(block(std::string("MCAN") + mcan[i] + "_MSGRAM", 0x60020000 + i * 0x8000, 16 * KB));
        blocks.push_back(block(std::string("MCAN") + mcan[i] + "_REGS", 0x60024000 + i * 0x8000));
    }
    for (uint32_t i = 0; i < 6; ++i)
        blocks.push_back(block(std::string("UART") + mcan[i] + "_REGS", 0x60070000 + i * 0x2000, 8 * KB));
    for (uint32_t i = 0; i < 3; ++i)
        blocks.push_back(block("DCC" + std::to_string(i + 1) + "_REGS", 0x60080000 + i * 0x1000));
    blocks.push_back(block("ERR_AGG_REGS", 0x6008C000));
    for (uint32_t i = 0; i < 3; ++i)
        blocks.push_back(block("ESM_CPU" + std::to_string(i + 1) + "_REGS", 0x60090000 + i * 0x1000));
    blocks.push_back(block("ESM_SYS_REGS", 0x6009F000));
    blocks.push_back(block("ESM_SAFETY_AGG_REGS", 0x600A0000));
    return blocks;
}

SecurityFlasherFootprint defaultKernelFootprint()
{
    SecurityFlasherFootprint footprint;
    footprint.id = "29h85x-link-agnostic";
    footprint.description = "Torvex F29H85x flash kernel, SSU-link-agnostic build";
    footprint.ramopen_start = 0x200E0000;
    footprint.ramopen_end = 0x2010FFFF;
    // Sorted by address, the three regions fill the RAMOPEN window with no gap or overlap, so
    // moving one bound means moving its neighbour. The runtime alone has the flag set.
    footprint.regions = {{"FlasherBss", 0x200FC000, 0x200FFFFF, false},
                         {"HsmStaging", 0x200E0000, 0x200FBFFF, false},
                         {"FlasherRuntime", 0x20100000, 0x2010FFFF, true}};
    const char* const names[] = {"CPU_SYS_REGS", "PER_CFG_REGS_WD_REGS", "CPUTIMER0_REGS", "CPUTIMER1_REGS",
                                 "CPUTIMER2_REGS", "GPIO_DATA_REGS", "GPIO_DATA_READ_REGS", "UARTA_REGS",
                                 "ERR_AGG_REGS", "ESM_CPU1_REGS", "ESM_CPU2_REGS", "ESM_CPU3_REGS", "ESM_SYS_REGS",
                                 "ESM_SAFETY_AGG_REGS", "DCC1_REGS", "DCC2_REGS", "DCC3_REGS", "HSM_MAILBOX",
                                 "IPC_CPU1_SEND_REGS_HSM_CH0", "IPC_CPU1_SEND_REGS_HSM_CH1",
                                 "IPC_CPU1_RECV_REGS_HSM_CH0", "IPC_CPU1_RECV_REGS_HSM_CH1"};
    const auto device = devicePeripherals();
    // Names must match the block list exactly, because a name with no match adds nothing and the
    // footprint just comes out shorter. The result follows the order of the names, not of the
    // addresses.
    for (const char* name : names)
        for (const auto& extent : device)
            if (extent.name == name)
                footprint.peripherals.push_back(extent);
    return footprint;
}

} // namespace seccfgtest
