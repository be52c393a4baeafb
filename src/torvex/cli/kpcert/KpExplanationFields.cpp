/*
 * Holds the builder that files findings into an explanation, the number and row formatting, and
 * the sections on extended OTP and software revisions. The builder appends rows, irreversible
 * items and warnings to three separate lists. explainExtendedOtp states which bits are programmed
 * and passes the protect masks on to explainProtectMasks, which reads them as binary or as
 * mistaken hexadecimal text. explainSoftwareRevisions walks a table of four floors and decodes
 * their set bits.
 */
#include "torvex/cli/kpcert/KpExplanationFields.h"

#include "torvex/cli/kpcert/KpExplanation.h"

#include <bit>

namespace cli {

namespace {

// The extended OTP region: 13 rows (0 to 12) of 128 bits.
constexpr uint64_t kOtpRows = 13;
// 13 rows of 128 bits make 1664 bits, the same as kExtendedOtpBits.
constexpr uint64_t kOtpRowBits = 128;
// Comes to 0x1FFF. Mask bits from 13 up select no row.
constexpr uint64_t kOtpRowMask = (uint64_t{1} << kOtpRows) - 1;
// Eight bytes of write mask followed by eight of read mask.
constexpr size_t kMaskBytes = 16;

// The caller must keep from + count within the vector. Beyond eight bytes, the first ones would be
// shifted out.
uint64_t bigEndian(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    uint64_t value = 0;
    for (size_t i = from; i < from + count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

bool isAsciiHexDigit(uint8_t byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F') || (byte >= 'a' && byte <= 'f');
}

// Hexadecimal digits as a number; digits beyond sixteen shift the first ones out.
uint64_t hexTextValue(const std::string& digits)
{
    uint64_t value = 0;
    for (const char digit : digits)
    {
        // Relies on the caller having checked for hex digits. In ASCII the decimal digits sort
        // below the letters, and | 0x20 folds case: 'A' becomes 'a' and gives 10.
        const uint64_t nibble = digit <= '9' ? uint64_t(digit - '0') : uint64_t((digit | 0x20) - 'a' + 10);
        value = value << 4 | nibble;
    }
    return value;
}

std::string masksText(uint64_t write, uint64_t read)
{
    return "write mask 0x" + hexNumber(write, 16) + ", read mask 0x" + hexNumber(read, 16);
}

void explainProtectMasks(const std::vector<uint8_t>& masks, KpExplanationBuilder& out)
{
    const char* const title = "Extended OTP protection";
    // Text means sixteen or more bytes, all of them hex digits. A binary mask confined to rows 0
    // to 12 has zero high bytes, and zero is not a hex digit, so it is not mistaken for text.
    bool text = masks.size() >= kMaskBytes;
    for (size_t i = 0; text && i < masks.size(); ++i)
        text = isAsciiHexDigit(masks[i]);
    if (text)
    {
        const std::string digits(masks.begin(), masks.end());
        // 32 digits split into 16 for the write mask and 16 for the read mask.
        const size_t half = digits.size() / 2;
        const uint64_t write = hexTextValue(digits.substr(0, half));
        const uint64_t read = hexTextValue(digits.substr(half));
        out.warn(title,
            "The protect masks are encoded as hexadecimal text (\"" + digits +
                "\") instead of binary: the intended protection (" + masksText(write, read) +
                ") does not take effect, and the keywriter may lock unintended rows or reject the field. "
                "Regenerate the certificate with correctly encoded masks before provisioning.",
            SEVERITY_LOCKOUT);
        return;
    }
    // A field shorter than kMaskBytes yields zero masks, which keeps bigEndian inside the vector.
    const uint64_t write = masks.size() >= kMaskBytes ? bigEndian(masks, 0, 8) : 0;
    const uint64_t read = masks.size() >= kMaskBytes ? bigEndian(masks, 8, 8) : 0;
    // Tested against the existing rows: a write mask of 0x2000 is nonzero but means row 13, so
    // with no read rows it reaches the "no existing row" warning at the end.
    const bool writeRows = (write & kOtpRowMask) != 0;
    const bool readRows = (read & kOtpRowMask) != 0;
    if (writeRows || readRows)
    {
        std::string detail = "RESTRICTED: ";
        if (writeRows)
            detail += "row(s) " + formatOtpRowList(write) + " become permanently write-protected";
        if (writeRows && readRows)
            detail += "; ";
        if (readRows)
            detail += "row(s) " + formatOtpRowList(read) + " become permanently read-protected";
        out.warn(title, detail + " (" + masksText(write, read) + ").", SEVERITY_LOCKOUT);
    }
    else if (write == 0 && read == 0)
        out.row(title, "FLEXIBLE: no write/read-protect mask set; remaining extended-OTP rows stay programmable.");
    else
        out.warn(title,
            "Protect masks (write 0x" + hexNumber(write, 16) + ", read 0x" + hexNumber(read, 16) +
                ") select no existing row (rows 0-" + std::to_string(kOtpRows - 1) + "); they have no effect.",
            SEVERITY_CAUTION);
}

struct SoftwareRevisionEntry
{
    const char* label;
    // A reference into the certificate, so an entry must not outlive it.
    const std::optional<TiCertificateParser::PlainValue>& field;
    const char* certificates;
    const char* gatedItem; // null: the floor gates nothing dared-cp adds
    // Null together with gatedItem. It is joined into a string, so an entry that has a gatedItem
    // needs an option too.
    const char* option;
};

} // namespace

void KpExplanationBuilder::row(const std::string& title, const std::string& detail)
{
    mExplanation.does.push_back(SecurityFinding{title, detail, SEVERITY_INFO});
}

// makeDryRun clears this list; what must still show in a dry run belongs in a row or a warning.
void KpExplanationBuilder::item(const std::string& title, const std::string& detail)
{
    mExplanation.irreversible.push_back(SecurityFinding{title, detail, SEVERITY_INFO});
}

void KpExplanationBuilder::warn(const std::string& title, const std::string& detail, int severity)
{
    mExplanation.warnings.push_back(SecurityFinding{title, detail, severity});
}

// Two digits for each byte keep leading zeros, so the value's length stays visible: 00 03 gives
// 0x0003. Empty input gives a bare "0x".
std::string bytesInHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    text.reserve(2 + 2 * bytes.size());
    for (const uint8_t byte : bytes)
    {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Filled from the right, without a prefix: 0x5A with 8 digits gives 0000005a. Higher digits that
// do not fit are dropped, so `digits` must be wide enough, and it must not be negative.
std::string hexNumber(uint64_t value, int digits)
{
    static const char alphabet[] = "0123456789abcdef";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4)
        text[static_cast<size_t>(i)] = alphabet[value & 0x0F];
    return text;
}

std::optional<uint64_t> trailingBigEndian(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return std::nullopt;
    // Of a longer value the last eight bytes count; those before them are ignored.
    const size_t count = bytes.size() < 8 ? bytes.size() : 8;
    return bigEndian(bytes, bytes.size() - count, count);
}

std::string formatOtpRowList(uint64_t mask)
{
    std::string text;
    uint64_t row = 0;
    while (row < kOtpRows)
    {
        if ((mask >> row & 1) == 0)
        {
            ++row;
            continue;
        }
        uint64_t last = row;
        // Extends the run while the next row is selected, stopping at row 12, so callers may pass
        // masks with higher bits. A mask of 0x17 has bits 0, 1, 2 and 4 and gives "0-2, 4".
        while (last + 1 < kOtpRows && (mask >> (last + 1) & 1) != 0)
            ++last;
        text += (text.empty() ? "" : ", ") + std::to_string(row);
        if (last > row)
            text += "-" + std::to_string(last);
        row = last + 1;
    }
    return text;
}

void explainExtendedOtp(const TiCertificateParser::ExtendedOtp& field, KpExplanationBuilder& out)
{
    // 64-bit arithmetic: offset and size are certificate integers of up to 0xFFFFFFFF each.
    const uint64_t offset = field.index;
    const uint64_t size = field.size;
    std::string detail = "Programmed at bit offset " + std::to_string(offset) + ", " + std::to_string(size) + " bits";
    // With size 0 there is no last bit, and offset + size - 1 would wrap at offset 0.
    if (size != 0)
    {
        const uint64_t firstRow = offset / kOtpRowBits;
        // The last bit is inclusive, so a field that ends on a row boundary does not reach into
        // the next row: offset 128 and size 256 end at bit 383, giving rows 1 to 2.
        const uint64_t lastRow = (offset + size - 1) / kOtpRowBits;
        detail += " (row " + std::to_string(firstRow);
        if (lastRow > firstRow)
            detail += " to " + std::to_string(lastRow);
        detail += " of " + std::to_string(kOtpRows) + ", " + std::to_string(kOtpRowBits) + " bits per row)";
    }
    out.row("Extended OTP", detail + ".");
    explainProtectMasks(field.wprp, out);
}

void explainSoftwareRevisions(const TiCertificateParser& certificate, KpExplanationBuilder& out)
{
    const SoftwareRevisionEntry entries[] = {
        {"SWREV SBL", certificate.swrevSbl, "SBL and CPU1/CPU3 application certificates", "the UART flash kernel",
            "--swrv"},
        {"SWREV HSM runtime", certificate.swrevHsmRuntime, "HSM runtime and debug-unlock certificates",
            "the HSM runtime", "--hsmrt-swrv (--swrv for an HSM flash image)"},
        {"SWREV secure app", certificate.swrevSecureApp, "TIFS-authenticated application certificates", nullptr,
            nullptr},
        {"SWREV SSU", certificate.swrevSsu, "security-configuration certificates", nullptr, nullptr},
    };
    for (const SoftwareRevisionEntry& entry : entries)
    {
        // A floor that is absent or not programmed changes nothing on the device and gets no row.
        if (!entry.field || !decodeActionFlags(entry.field->actionFlags).program)
            continue;
        const std::vector<uint8_t>& bytes = entry.field->value;
        // A value of unusable length becomes 0 here and is rejected by the length test below. For
        // the others, value & (value + 1) is zero when the set bits are contiguous from bit 0: 7 &
        // 8 is 0, but 5 & 6 is 4.
        const uint64_t value = bytes.empty() || bytes.size() > 8 ? 0 : bigEndian(bytes, 0, bytes.size());
        // A floor of n is written as the n lowest bits set.
        if (bytes.empty() || bytes.size() > 8 || (value & (value + 1)) != 0)
        {
            out.row(entry.label, "Non-standard encoding " + bytesInHex(bytes) + ".");
            continue;
        }
        // Counting the bits reverses thermometerMask: 0x07 is floor 3, and an all-zero value is
        // floor 0.
        const std::string floor = std::to_string(std::popcount(value));
        out.row(entry.label, "Anti-rollback floor " + floor + ": " + entry.certificates + " below revision " + floor +
                                 " no longer authenticate.");
        // Floors of 0 and 1 give no warning. The null test also keeps a null gatedItem or option
        // out of the string.
        if (std::popcount(value) > 1 && entry.gatedItem != nullptr)
            out.warn(entry.label,
                "Anti-rollback floor " + floor + " also gates " + entry.gatedItem +
                    " that dared-cp adds for code provisioning. Every code-provisioning file for this device must set "
                    "its revision to " + floor + " or above with " + entry.option + ".",
                SEVERITY_CAUTION);
    }
}

} // namespace cli
