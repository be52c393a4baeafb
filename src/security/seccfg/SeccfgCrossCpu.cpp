// The comparison of several CPUs' images: STACK/LINK topology, APR counts, and the shared and private
// memory of the CPU1 image.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFields.h"

#include <map>
#include <sstream>

using seccfg::hex;

namespace {

using Config = TiC29SecurityConfig;

struct RowUse
{
    uint32_t start = 0;
    uint32_t end = 0;
    uint64_t size = 0;
    int owner = 0;
    std::vector<std::pair<int, const char*>> links; // link, permission
};

// Access codes as the ACCESS field encodes them: bit 0 read, bit 1 write.
const char* permissionLabel(unsigned code)
{
    switch (code)
    {
    case 1:
        return "Read";
    case 3:
        return "Read/Write";
    default:
        return "Reserved";
    }
}

int countInUse(const Config::Bytes& data)
{
    int count = 0;
    for (int n = 0; n < seccfg::LOGICAL_ROWS && seccfg::rowPresent(data, n); ++n)
        count += seccfg::readRow(data, n).inUse() ? 1 : 0;
    return count;
}

// Whether a position of a group of topology bytes (STACK3..7 or LINK3..15) differs between two images
// that both hold it.
bool groupDiffers(const std::vector<const Config*>& loaded, size_t base, int count)
{
    for (int n = 0; n < count; ++n)
    {
        const size_t offset = base + static_cast<size_t>(n);
        bool seen = false;
        uint8_t value = 0;
        for (const Config* config : loaded)
        {
            if (!seccfg::has(config->image, offset, 1))
                continue;
            if (seen && config->image[offset] != value)
                return true;
            seen = true;
            value = config->image[offset];
        }
    }
    return false;
}

void writeGroup(std::ostream& out, const std::vector<const Config*>& loaded, const char* name, size_t base,
                int first, int count)
{
    for (int n = 0; n < count; ++n)
    {
        const size_t offset = base + static_cast<size_t>(n);
        out << "    " << name << (first + n) << ": ";
        bool any = false;
        for (const Config* config : loaded)
        {
            if (!seccfg::has(config->image, offset, 1))
                continue;
            out << (any ? ", " : "") << config->getCpuLabel() << "=0x" << hex(config->image[offset]);
            any = true;
        }
        out << "\n";
    }
}

// The stack a row belongs to, through its owner link's LINK_CFG byte; 0 when it has none (LINK0 to
// LINK2 carry no LINK_CFG byte).
int stackOfLink(const Config::Bytes& data, int link)
{
    if (link < 3 || link >= 3 + Config::NUM_LINK)
        return 0;
    return seccfg::read8(data, Config::LINK_CFG + static_cast<size_t>(link - 3)) & 7;
}

void writeMemoryAnalysis(std::ostream& out, const Config& cpu1)
{
    const auto& data = cpu1.image;
    std::map<int, RowUse> used;
    for (int n = 0; n < seccfg::LOGICAL_ROWS && seccfg::rowPresent(data, n); ++n)
    {
        const seccfg::AprRow row = seccfg::readRow(data, n);
        if (!row.inUse())
            continue;
        RowUse use{row.start(), row.end(), row.size(), static_cast<int>(row.linkId()), {}};
        for (unsigned link = 0; link < 16; ++link)
            if (const unsigned code = row.accessCode(link))
                use.links.emplace_back(static_cast<int>(link), permissionLabel(code));
        used.emplace(n, std::move(use));
    }

    out << "\nMemory Association & Shared Memory Analysis:\n";
    int shared = 0;
    uint64_t total = 0;
    for (const auto& [n, use] : used)
    {
        total += use.size;
        shared += use.links.size() >= 2 ? 1 : 0;
    }
    if (shared == 0)
        out << "\nShared Memory Regions: None detected\n";
    else
    {
        out << "\nShared Memory Regions:\n";
        for (const auto& [n, use] : used)
        {
            if (use.links.size() < 2)
                continue;
            out << "  APR" << n << " (Shared Memory):\n"
                << "    Address Range: 0x" << hex(use.start) << " - 0x" << hex(use.end) << " (" << use.size / 1024
                << "KB)\n"
                << "    Access Permissions:\n";
            for (const auto& [link, label] : use.links)
                out << "      LINK" << link << ": " << label << "\n";
        }
    }

    // A stack's private memory: an unshared row among the first ten, at most 64 KB, in the
    // 0x20000000 block; the first such row of each stack.
    std::map<int, int> privateRow; // stack -> row
    for (const auto& [n, use] : used)
    {
        if (n > 9 || use.links.size() >= 2 || use.size > 0x10000 || use.start < 0x20000000u ||
            use.start > 0x2FFFFFFFu)
            continue;
        const int stack = stackOfLink(data, use.owner);
        if (stack >= 1 && stack <= 7)
            privateRow.emplace(stack, n);
    }
    out << "\nPrivate Stack Memory Allocation:\n";
    if (privateRow.empty())
        out << "  None detected\n";
    for (const auto& [stack, n] : privateRow)
    {
        const RowUse& use = used.at(n);
        out << "  STACK" << stack << ": APR" << n << " (0x" << hex(use.start) << "-0x" << hex(use.end) << ", "
            << use.size / 1024 << "KB)\n";
    }

    const int active = static_cast<int>(used.size());
    out << "\nMemory Protection Summary:\n"
        << "  Total APRs Configured: " << active << "/" << Config::NUM_APR << "\n"
        << "  Shared Memory APRs: " << shared << "\n"
        << "  Private Memory APRs: " << (active - shared) << "\n"
        << "  Total Protected Memory: " << total / 1024 << "KB\n";
}

} // namespace

std::string TiC29SecurityConfig::getCrossCpuAnalysis(
    const std::vector<std::reference_wrapper<const TiC29SecurityConfig>>& configs)
{
    std::ostringstream out;
    out << "Per-CPU Configuration Analysis:\n";
    std::vector<const Config*> loaded;
    for (const Config& config : configs)
        if (!config.image.empty())
            loaded.push_back(&config);
    if (loaded.size() < 2)
    {
        out << "  Insufficient loaded readers for comparison (need at least 2)\n";
        return out.str();
    }

    const bool stackDiffers = groupDiffers(loaded, STACK_CFG, NUM_STACK);
    const bool linkDiffers = groupDiffers(loaded, LINK_CFG, NUM_LINK);
    if (!stackDiffers && !linkDiffers)
        out << "  STACK/LINK Configuration: Identical across all CPUs\n";
    else
    {
        out << "  STACK/LINK Configuration: Differences detected\n";
        if (stackDiffers)
        {
            out << "  STACK Differences:\n";
            writeGroup(out, loaded, "STACK", STACK_CFG, 3, NUM_STACK);
        }
        if (linkDiffers)
        {
            out << "  LINK Differences:\n";
            writeGroup(out, loaded, "LINK", LINK_CFG, 3, NUM_LINK);
        }
    }

    out << "\nAccess Protection Rules (APR):\n";
    for (const Config* config : loaded)
        out << "  " << config->getCpuLabel() << ": " << countInUse(config->image) << "/" << NUM_APR
            << " APRs configured\n";

    for (const Config* config : loaded)
        if (config->certificateType == TI_CERT_SECCFG_CPU1)
        {
            writeMemoryAnalysis(out, *config);
            break;
        }
    return out.str();
}
