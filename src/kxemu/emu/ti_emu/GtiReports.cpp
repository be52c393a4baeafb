// The texts made from the driver's records: the extended status and the list of reset types.
#include "kxemu/emu/ti_emu/GtiWrapper.h"

#include <boost/format.hpp>

#include <map>

namespace {

const std::string kDashes(40, '-');

std::string requirementsText(std::uint32_t flags)
{
    static const char* const kWords[] = {"Target halted", "Target connected", "Target disconnected",
                                         "All targets disconnected"};
    std::string text;
    // Flags 5 have bits 0 and 2 set and give "Target halted, Target disconnected". Bits above 3
    // are ignored, so flags 16 give "None".
    for (unsigned bit = 0; bit < 4; ++bit)
        if (flags & (1u << bit))
            text += (text.empty() ? "" : ", ") + std::string(kWords[bit]);
    return text.empty() ? "None" : text;
}

} // namespace

// One table serves all seven fields of GtiStatusEx because their values do not overlap: each field
// has its own block of 256, in the order of the record, so 257 is a power state and 1025 a
// connection state. A value outside the table is shown in hex, as 11 becomes "0xb".
std::string GtiWrapper::statTypeName(std::uint32_t value)
{
    static const std::map<std::uint32_t, const char*> kWords = {
        {0, "unknown"},         {1, "run"},           {2, "low-power-run"},
        {3, "free-run"},        {4, "halted-user"},   {5, "halted-swbp"},
        {6, "halted-hwbp"},     {7, "halted-other"},  {8, "halted-gblbp"},
        {9, "halted-asys"},     {10, "halted-semihosting"},
        {256, "powered"},       {257, "unpowered"},
        {512, "asserted"},      {513, "since-last-stat"}, {514, "none"}, {515, "block-enable"},
        {768, "secure"},        {769, "non-secure"},
        {1024, "connected"},    {1025, "disconnected"},
        {1280, "illegal-op"},   {1281, "comm"},       {1282, "no-jtag-clock"},
        {1283, "cable-break"},  {1284, "power-loss"},
        {1536, "non-debug-no-change"}, {1537, "non-debug-change"},
    };
    const auto found = kWords.find(value);
    return found != kWords.end() ? found->second : str(boost::format("0x%1$x") % value);
}

// Writes `text` only on success; each refusal leaves its reason in mLastError.
bool GtiWrapper::getStatusEx(std::string& text)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_STAT_EX2)
        return fail("The driver does not export GTI_STAT_EX2.");
    GtiStatusEx status{};
    // A non-zero answer is turned into the driver's own error message by driverAnswer.
    if (!driverAnswer(mTable->GTI_STAT_EX2(mTable->handle, &status)))
        return false;
    text = str(boost::format("exe=%1% power=%2% reset=%3% secure=%4% connection=%5% error=%6% misc=%7%") %
               statTypeName(status.exe) % statTypeName(status.power) % statTypeName(status.reset) %
               statTypeName(status.secure) % statTypeName(status.connection) % statTypeName(status.error) %
               statTypeName(status.misc));
    return true;
}

// Unlike getStatusEx, this empties `text` first, so a failure leaves it empty. Only the isReady
// refusal sets mLastError; missing entry points or a failed record give a plain false.
bool GtiWrapper::getResetDescriptions(std::string& text)
{
    text.clear();
    if (!isReady())
        return false;
    if (!mTable->GTI_GET_NUM_RESETS || !mTable->GTI_GET_RESET_INFO)
        return false;

    const auto count = static_cast<std::uint32_t>(mTable->GTI_GET_NUM_RESETS(mTable->handle));
    // Built apart from `text`, so that a record failing midway does not hand out half a list.
    std::string report = "Number of available reset types: " + std::to_string(count) + "\n" + kDashes + "\n";
    for (std::uint32_t index = 0; index < count; ++index)
    {
        // A new record for each index, so nothing from the previous reset type can show through.
        GtiResetInfo info{};
        info.revision = 1;
        if (mTable->GTI_GET_RESET_INFO(mTable->handle, index, &info) != 0)
            return false;
        report += "Reset ID " + std::to_string(index) + ":\n";
        report += "  Name: " + gti::fieldText(info.name, sizeof(info.name)) + "\n";
        report += "  Description: " + gti::fieldText(info.description, sizeof(info.description)) + "\n";
        report += "  Requirements: " + requirementsText(info.requirements) + "\n";
        // Went in as 1 and is printed as it stands after the call.
        report += "  Revision: " + std::to_string(info.revision) + "\n";
        report += kDashes + "\n";
    }
    text = std::move(report);
    return true;
}
