/*
 * Turns one chip JSON text into the plain fields of ChipDefData. parse loads the text, finds the
 * chip object and hands it to one method per section, which write straight into the fields. A bad
 * value goes through fail, which stores the message, and the false result travels up and stops the
 * parse. Fields filled before a failure stay filled, so after one only mError is meaningful. The
 * lists are appended to, so a second parse on the same object would add their entries again.
 */
#include "torvex/targets/ChipDefData.h"

#include "image/JsonParse.h"
#include "utils/Base64.h"

#include <limits>
#include <locale>

namespace {

using rapidjson::Value;

// Returns a pointer into the document, valid only while that document lives, or null when the key
// is absent. A member whose value is JSON null is still found, so it fails the caller's type check
// instead of counting as absent. The value passed in must already be known to be an object.
const Value* findMember(const Value& object, const char* key)
{
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

bool isNonNegativeInt32(const Value& value)
{
    // IsInt holds only for integers that fit a signed 32-bit integer, so 2147483648 and 1.0 are
    // both refused.
    return value.IsInt() && value.GetInt() >= 0;
}

// Upper case by the global locale's character classes, as boost::algorithm::to_upper_copy makes it, with
// the classes looked up once per text rather than once per character: a chip has thousands of sectors.
std::string upperCase(const char* text, std::size_t length)
{
    std::string upper(text, length);
    // Converts in place. The temporary locale lives until the end of this statement, which keeps
    // the facet reference valid during the call.
    std::use_facet<std::ctype<char>>(std::locale()).toupper(upper.data(), upper.data() + upper.size());
    return upper;
}

// A two-element array of integers that fit a signed 32-bit integer; no order of the two is implied.
bool readInt32Pair(const Value& value, int32_t& first, int32_t& second)
{
    // The array test has to come first, since Size and the index operator require an array. On
    // failure neither output is touched.
    if (!value.IsArray() || value.Size() != 2 || !value[0].IsInt() || !value[1].IsInt())
        return false;
    first = value[0].GetInt();
    second = value[1].GetInt();
    return true;
}

// CRC range ends are addresses; anything outside 0..0xFFFFFFFF would wrap to another address (and
// converting a too large double is undefined), so it is refused. A fraction is cut toward zero.
bool readCrcAddress(const Value& value, uint32_t& address)
{
    // Takes the whole range 0 to 4294967295, so addresses above 0x7FFFFFFF can be written here as
    // plain positive numbers, unlike in readInt32Pair.
    if (value.IsUint())
    {
        address = value.GetUint();
        return true;
    }
    // Integers that get this far are negative or wider than 32 bits. Only numbers stored as
    // doubles go on.
    if (value.IsInt64() || value.IsUint64() || !value.IsDouble())
        return false;
    const double number = value.GetDouble();
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
    // 4096.9 passes and becomes 4096, while -0.5 and 4294967295.5 are refused.
    if (!(number >= 0.0 && number <= static_cast<double>(std::numeric_limits<uint32_t>::max())))
        return false;
    address = static_cast<uint32_t>(number);
    return true;
}

} // namespace

// Only stores the texts; the other fields keep their defaults until parse runs.
ChipDefData::ChipDefData(std::string name, std::string definition)
    : mName(std::move(name)), mDefinition(std::move(definition))
{
}

// Always returns false, so a caller can record the reason and leave in one return statement.
bool ChipDefData::fail(std::string message)
{
    mError = std::move(message);
    return false;
}

bool ChipDefData::decodeBase64Member(const Value& object, const char* key, std::string& out)
{
    const Value* member = findMember(object, key);
    if (!member)
        return true;
    if (!member->IsString())
        return fail(std::string("Invalid value for ") + key + ".");
    // Decoding into a local keeps a failed conversion from leaving partial data in the caller's
    // field.
    std::string decoded;
    if (!decodeBase64(std::string_view(member->GetString(), member->GetStringLength()), decoded))
        return fail(std::string("Conversion of ") + key + " failed.");
    out = std::move(decoded);
    return true;
}

bool ChipDefData::parse()
{
    // The pointers handed to the section methods point into this local document, so whatever must
    // outlive parse is copied into the fields.
    rapidjson::Document document;
    if (!parseJson(document, mDefinition) || !document.IsObject())
        return fail("JSON parse error.");

    // The chip object may be the top level itself or sit under a "chip" member; the section
    // methods see the same object either way.
    const Value* chip = &document;
    if (const Value* wrapped = findMember(document, "chip"))
    {
        if (!wrapped->IsObject())
            return fail("Invalid value for chip.");
        chip = wrapped;
    }

    // The chain stops at the first section that fails, so mError names the earliest problem in
    // this order.
    if (!parseArchitecture(*chip) || !decodeBase64Member(*chip, "script", mScript) || !parseSecurity(*chip)
        || !parseMemory(*chip) || !parsePartIdentity(*chip))
        return false;
    // Stands outside the chains because it has no failure result.
    parseDebugCores(*chip);
    if (!parseVirtualMemory(*chip) || !parseCertificates(*chip))
        return false;
    // Has to come last, since it reads the banks and the certificate blocks filled above.
    collectDomains();
    return true;
}

// The one section a chip must have. Inside it the type is optional, but the data width is
// required, because the meaning of the chip's addresses depends on it.
bool ChipDefData::parseArchitecture(const Value& chip)
{
    const Value* architecture = findMember(chip, "architecture");
    if (!architecture)
        return fail("Architecture undefined.");
    if (!architecture->IsObject())
        return fail("Invalid value for architecture.");

    if (const Value* type = findMember(*architecture, "type"))
    {
        if (!type->IsString())
            return fail("Invalid chip type.");
        mType.assign(type->GetString(), type->GetStringLength());
    }

    const Value* width = findMember(*architecture, "data_width_bytes");
    if (!width)
        return fail("Field data_width_bytes undefined.");
    // The odd spelling is the established message; tools match on it.
    if (!width->IsInt())
        return fail("Invalid value for data_width_byte.s");
    if (width->GetInt() != 1 && width->GetInt() != 2)
        return fail("Invalid value for data_width_bytes.");
    // With width 2 lauInBytes returns 2, so one address step covers two bytes; with width 1 it
    // covers one.
    mWordAddressed = width->GetInt() == 2;
    return true;
}

// A chip without this section keeps zero keys and no zones. Once the section is present, both key
// fields are required and only the zones may be left out.
bool ChipDefData::parseSecurity(const Value& chip)
{
    const Value* security = findMember(chip, "security");
    if (!security)
        return true;
    if (!security->IsObject())
        return fail("Invalid value for security.");

    const Value* numKeys = findMember(*security, "num_keys");
    if (!numKeys)
        return fail("Field num_keys undefined.");
    // The type test runs first, as GetInt may be called only on a value that holds an int.
    if (!isNonNegativeInt32(*numKeys) || numKeys->GetInt() > ChipDefData::kMaxKeys)
        return fail("Invalid value for num_keys.");
    mNumKeys = static_cast<uint64_t>(numKeys->GetInt());

    const Value* keySize = findMember(*security, "key_size_bytes");
    if (!keySize)
        return fail("kField ey_size_bytes undefined."); // established spelling, kept verbatim
    if (!isNonNegativeInt32(*keySize))
        return fail("Invalid value for key_size_bytes.");
    mKeySize = static_cast<uint32_t>(keySize->GetInt());

    const Value* zones = findMember(*security, "zones");
    if (!zones)
        return true;
    if (!zones->IsArray())
        return fail("Invalid value for zones.");
    for (const Value& zone : zones->GetArray())
    {
        if (!zone.IsObject())
            return fail("Invalid value for zone.");
        // A zone without a base keeps 0. The base stays signed here, so negative values are
        // accepted as written.
        SecurityZone parsed;
        const Value* tag = findMember(zone, "tag");
        if (!tag)
            return fail("Field zone tag undefined.");
        if (!tag->IsString())
            return fail("Invalid value for zone tag.");
        parsed.tag.assign(tag->GetString(), tag->GetStringLength());
        if (const Value* base = findMember(zone, "base"))
        {
            if (!base->IsInt())
                return fail("Invalid value for zone base.");
            parsed.base = base->GetInt();
        }
        mZones.push_back(std::move(parsed));
    }
    return true;
}

// Flash and RAM are independent: either may be missing, and RAM is read even when there is no
// flash.
bool ChipDefData::parseMemory(const Value& chip)
{
    const Value* memory = findMember(chip, "memory");
    if (!memory)
        return true;
    if (!memory->IsObject())
        return fail("Invalid value for memory.");
    if (const Value* flash = findMember(*memory, "flash"))
    {
        if (!flash->IsObject())
            return fail("Invalid value for flash.");
        if (!parseFlash(*flash))
            return false;
    }
    return parseRam(*memory);
}

// Without a range the defaults stay, with the start at 0xFFFFFFFF above the end at 0. That is an
// empty range, in which calcCrcSegment finds no data.
bool ChipDefData::parseCrcRange(const Value& flash)
{
    const Value* range = findMember(flash, "crc_range");
    if (!range)
        return true;
    // Both ends are read into locals, so a malformed second end cannot leave a half-updated range
    // behind.
    uint32_t start = 0;
    uint32_t end = 0;
    if (!range->IsArray() || range->Size() != 2 || !readCrcAddress((*range)[0], start)
        || !readCrcAddress((*range)[1], end))
        return fail("CRC range malformed.");
    mCrcRangeStart = start;
    mCrcRangeEnd = end;
    return true;
}

// Once a flash object is present, alignment, block size and banks are required; the CRC range and
// the bank mode are optional.
bool ChipDefData::parseFlash(const Value& flash)
{
    if (!parseCrcRange(flash))
        return false;

    const Value* alignment = findMember(flash, "alignment");
    if (!alignment)
        return fail("Alignment undefined.");
    if (!isNonNegativeInt32(*alignment))
        return fail("Invalid value for alignment.");
    mAlignment = static_cast<uint32_t>(alignment->GetInt());

    const Value* blockSize = findMember(flash, "block_size");
    if (!blockSize)
        return fail("Field block_size undefined.");
    if (!isNonNegativeInt32(*blockSize))
        return fail("Invalid value for blockSize.");
    mBlockSize = blockSize->GetInt();

    if (const Value* bankMode = findMember(flash, "bank_mode"))
    {
        if (!isNonNegativeInt32(*bankMode))
            return fail("Invalid value for bank mode.");
        mBankMode = static_cast<uint32_t>(bankMode->GetInt());
    }

    const Value* banks = findMember(flash, "banks");
    if (!banks)
        return fail("Field banks undefined.");
    if (!banks->IsArray())
        return fail("Invalid value for banks.");
    // An empty array is accepted and leaves mBanks empty, so hasFlashMemory then answers false.
    for (const Value& bank : banks->GetArray())
    {
        if (!parseBank(bank))
            return false;
    }
    return true;
}

bool ChipDefData::parseBank(const Value& bank)
{
    if (!bank.IsObject())
        return fail("Invalid value for bank.");
    // The bank is assembled in a local and joins mBanks only after its sectors and protected
    // entries have all parsed, so mBanks never holds a partly read bank.
    FlashMemoryBlock block;
    const Value* tag = findMember(bank, "tag");
    if (!tag)
        return fail("Field bank tag undefined.");
    if (!tag->IsString())
        return fail("Invalid value for bank tag.");
    block.tag.assign(tag->GetString(), tag->GetStringLength());

    const Value* sectors = findMember(bank, "sectors");
    if (!sectors)
        return fail("Field bank sectors undefined.");
    if (!sectors->IsArray())
        return fail("Invalid value for bank sectors.");
    for (const Value& sector : sectors->GetArray())
    {
        if (!parseSector(sector, block))
            return false;
    }
    if (!parseProtectedEntries(bank, block))
        return false;
    mBanks.push_back(std::move(block));
    return true;
}

// Appends one sector to the bank being built. Sectors keep their order in the JSON, and nothing is
// added unless every field is valid.
bool ChipDefData::parseSector(const Value& sector, FlashMemoryBlock& bank)
{
    if (!sector.IsObject())
        return fail("Invalid value for sector.");
    FlashSector parsed;
    const Value* tag = findMember(sector, "tag");
    if (!tag)
        return fail("Field sector tag undefined.");
    if (!tag->IsString())
        return fail("Invalid value for sector tag.");
    parsed.tag.assign(tag->GetString(), tag->GetStringLength());

    if (const Value* otp = findMember(sector, "otp"))
    {
        if (!otp->IsBool())
            return fail("Invalid value for bank isOtp.");
        parsed.otp = otp->GetBool();
    }

    // Sectors that name no domain belong to the first CPU, under the same name that
    // parseCertificateArray gives the first block.
    parsed.domain = "CPU1";
    if (const Value* domain = findMember(sector, "domain"))
    {
        if (!domain->IsString())
            return fail("Invalid value for domain (must be string).");
        // Upper case makes "cpu2" and "CPU2" one domain, matching the names generated for
        // certificate arrays.
        parsed.domain = upperCase(domain->GetString(), domain->GetStringLength());
    }

    const Value* range = findMember(sector, "range");
    if (!range)
        return fail("Field sector range undefined.");
    int32_t start = 0;
    int32_t end = 0;
    if (!readInt32Pair(*range, start, end))
        return fail("Invalid value for sector range.");
    // The pair is read as signed numbers and reinterpreted as unsigned addresses, so an address
    // above 0x7FFFFFFF is written as a negative number: -1 becomes 0xFFFFFFFF.
    parsed.start = static_cast<uint32_t>(start);
    parsed.end = static_cast<uint32_t>(end);

    // Counted right beside the append, after the last check, so the count always equals the number
    // of non-OTP sectors in the list.
    if (!parsed.otp)
        ++bank.erasableSectorCount;
    bank.sectors.push_back(std::move(parsed));
    return true;
}

// Entries go straight into the caller's block. That block is not yet in mBanks, so a bad entry
// discards the earlier ones along with it.
bool ChipDefData::parseProtectedEntries(const Value& bank, FlashMemoryBlock& block)
{
    const Value* entries = findMember(bank, "protected_zone");
    if (!entries)
        return true;
    if (!entries->IsArray())
        return fail("Invalid value for protected entry.");
    for (const Value& entry : entries->GetArray())
    {
        if (!entry.IsObject())
            return fail("Invalid value for protected entry.");
        ProtectedMemory parsed;
        const Value* tag = findMember(entry, "tag");
        if (!tag)
            return fail("Field protected tag undefined.");
        if (!tag->IsString())
            return fail("Invalid value for protected entry tag.");
        parsed.tag.assign(tag->GetString(), tag->GetStringLength());

        const Value* range = findMember(entry, "range");
        if (!range)
            return fail("Field protected range undefined.");
        int32_t start = 0;
        int32_t end = 0;
        if (!readInt32Pair(*range, start, end))
            return fail("Invalid value for protected entry range.");
        parsed.start = static_cast<uint32_t>(start);
        parsed.end = static_cast<uint32_t>(end);
        block.protectedEntries.push_back(std::move(parsed));
    }
    return true;
}

// Unlike sectors, a RAM region may lack a tag, which then stays empty; its range is required.
bool ChipDefData::parseRam(const Value& memory)
{
    const Value* ram = findMember(memory, "ram");
    if (!ram)
        return true;
    if (!ram->IsArray())
        return fail("Invalid value for ram.");
    for (const Value& region : ram->GetArray())
    {
        if (!region.IsObject())
            return fail("Invalid value for ram region.");
        RamRegion parsed;
        if (const Value* tag = findMember(region, "tag"))
        {
            if (!tag->IsString())
                return fail("Invalid value for ram region tag.");
            parsed.tag.assign(tag->GetString(), tag->GetStringLength());
        }
        const Value* range = findMember(region, "range");
        if (!range)
            return fail("Field ram region range undefined.");
        int32_t start = 0;
        int32_t end = 0;
        if (!readInt32Pair(*range, start, end))
            return fail("Invalid value for ram region range.");
        parsed.start = static_cast<uint32_t>(start);
        parsed.end = static_cast<uint32_t>(end);
        // Compared after the conversion to unsigned, so [0, -1] is accepted as 0 to 0xFFFFFFFF,
        // while [8192, 4096] is refused.
        if (parsed.end < parsed.start)
            return fail("Invalid ram region range.");
        mRamRegions.push_back(std::move(parsed));
    }
    return true;
}

// A missing section, or one that is not an object, is ignored. An object must be complete: device,
// mask and at least one part.
bool ChipDefData::parsePartIdentity(const Value& chip)
{
    const Value* identity = findMember(chip, "part_identity");
    if (!identity || !identity->IsObject())
        return true;
    const Value* device = findMember(*identity, "device");
    const Value* mask = findMember(*identity, "mask");
    const Value* parts = findMember(*identity, "parts");
    // Masks and identifiers are read as 64-bit integers because values with the top bit set do not
    // fit a signed 32-bit one. The casts below keep the low 32 bits, so 4294901760 becomes
    // 0xFFFF0000.
    if (!device || !device->IsString() || !mask || !mask->IsInt64() || !parts || !parts->IsArray())
        return fail("Invalid value for part identity.");
    mPartDevice.assign(device->GetString(), device->GetStringLength());
    mPartMask = static_cast<uint32_t>(mask->GetInt64());

    for (const Value& part : parts->GetArray())
    {
        // An entry that is not an object gets null pointers, so the single check below refuses it
        // without a member lookup on a non-object.
        const Value* id = part.IsObject() ? findMember(part, "id") : nullptr;
        const Value* gpn = part.IsObject() ? findMember(part, "gpn") : nullptr;
        const Value* partDevice = part.IsObject() ? findMember(part, "device") : nullptr;
        if (!id || !id->IsInt64() || !gpn || !gpn->IsString() || !partDevice || !partDevice->IsString())
            return fail("Invalid value for part identity entry.");
        mKnownParts.push_back({static_cast<uint32_t>(id->GetInt64()),
                               std::string(gpn->GetString(), gpn->GetStringLength()),
                               std::string(partDevice->GetString(), partDevice->GetStringLength())});
    }
    if (mKnownParts.empty())
        return fail("Part identity names no parts.");
    return true;
}

// Deliberately lenient in effect: a missing or non-array member leaves the list empty, and entries
// that are not 32-bit integers are skipped without an error. Order and duplicates are kept.
void ChipDefData::parseDebugCores(const Value& chip)
{
    const Value* cores = findMember(chip, "debug_cores");
    if (!cores || !cores->IsArray())
        return;
    for (const Value& core : cores->GetArray())
    {
        if (core.IsInt())
            mDebugCores.push_back(core.GetInt());
    }
}

// A missing range leaves mVirtualMemory without a value, which keeps "not declared" distinct from
// a range starting at 0.
bool ChipDefData::parseVirtualMemory(const Value& chip)
{
    const Value* range = findMember(chip, "virtual_memory");
    if (!range)
        return true;
    int32_t start = 0;
    int32_t end = 0;
    if (!readInt32Pair(*range, start, end))
        return fail("Invalid value for virtual memory range.");
    // This comparison is made on the signed values, so [-16, -1] passes and is stored as
    // 0xFFFFFFF0 to 0xFFFFFFFF, while [0, -1] is refused.
    if (end < start)
        return fail("Invalid virtual memory range.");
    mVirtualMemory = std::make_pair(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
    return true;
}

// Accepts three shapes: a flat pair for one CPU, an array of pairs numbered by position, or an
// object whose member names become the block names unchanged.
bool ChipDefData::parseCertificates(const Value& chip)
{
    const Value* cert = findMember(chip, "cert");
    if (!cert)
        return true;
    if (cert->IsArray())
        return parseCertificateArray(*cert);
    if (!cert->IsObject())
        return fail("Certificate must be an array or object.");
    if (cert->MemberCount() == 0)
        return fail("Certificate object must have at least one member.");
    for (const auto& member : cert->GetObject())
    {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        int32_t start = 0;
        int32_t end = 0;
        if (!readInt32Pair(member.value, start, end) || end < start)
            return fail("Invalid certificate range for '" + name + "'.");
        // The end is inclusive, hence the added one: [4096, 8191] gives start 4096 and size 4096.
        // Subtracting as unsigned avoids signed overflow, and a repeated name keeps the later
        // range.
        mCertificateBlocks[name] = {static_cast<uint32_t>(start), static_cast<uint32_t>(end) - static_cast<uint32_t>(start) + 1};
    }
    return true;
}

bool ChipDefData::parseCertificateArray(const Value& cert)
{
    // Guards the access to the first element below. It also means that a single block must be
    // given as a flat pair, since [[4096, 8191]] has only one element.
    if (cert.Size() < 2)
        return fail("Invalid value for certificate range.");

    // Shared by both array shapes, so they apply the same checks and the same inclusive size.
    auto addBlock = [this](const Value& range, const std::string& name) {
        int32_t start = 0;
        int32_t end = 0;
        if (!readInt32Pair(range, start, end))
            return fail("Invalid value for certificate range.");
        if (end < start)
            return fail("Invalid certificate range.");
        mCertificateBlocks[name] = {static_cast<uint32_t>(start), static_cast<uint32_t>(end) - static_cast<uint32_t>(start) + 1};
        return true;
    };

    // A flat pair of numbers is the one block of the first CPU; otherwise one range per CPU.
    if (cert[0].IsInt64() || cert[0].IsUint64())
        return addBlock(cert, "CPU1");
    // Names count from 1: [[4096, 8191], [12288, 16383]] gives CPU1 at 4096 and CPU2 at 12288,
    // each of size 4096.
    for (rapidjson::SizeType i = 0; i < cert.Size(); ++i)
    {
        if (!addBlock(cert[i], "CPU" + std::to_string(i + 1)))
            return false;
    }
    return true;
}

// Gathers the names of certificate blocks and sector domains. The set merges duplicates and keeps
// them sorted, and a name found in only one of the two sources is still included.
void ChipDefData::collectDomains()
{
    for (const auto& [name, block] : mCertificateBlocks)
        mDomains.insert(name);
    for (const auto& bank : mBanks)
    {
        for (const auto& sector : bank.sectors)
            mDomains.insert(sector.domain);
    }
}
