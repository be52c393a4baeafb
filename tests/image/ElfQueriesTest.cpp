/*
 * Checks the answers a loaded ELF image gives about symbols and sections, with readelf, nm and the
 * fixtures' own section bytes as independent judges where possible. For the comparison with those
 * tools, symbols are reduced to tuples or pairs in multisets, so order plays no part but
 * duplicates do. Tests that only list symbols can share one const image; those that read error
 * texts or change the image load their own. The last two tests exercise BinaryRecord on short byte
 * sequences.
 */
#include "ElfTestSupport.h"
#include "image/BinaryRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>

using namespace elftest;
using testing::ElementsAre;

namespace
{
using SymbolKey = std::tuple<std::string, uint32_t, uint32_t, bool, bool>;

SymbolKey keyOf(const ElfData::ElfSymbol& symbol)
{
    return {symbol.name, symbol.address, symbol.size, symbol.isFunction, symbol.isGlobal};
}

// The symbols that the queries count valid, read from `readelf -s`: named, defined, of no type, object or
// function type.
std::multiset<SymbolKey> validSymbolsFromReadelf(const std::string& file, bool globalOnly)
{
    std::istringstream table(runCommand("readelf -sW '" + Fixtures::get().path(file).string() + "'"));
    std::multiset<SymbolKey> symbols;
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string number, value, size, type, binding, visibility, index, name;
        // Title lines have too few fields. The column heading passes, because "Num:" ends in a
        // colon, and falls to the type check below. A symbol without a name lacks the eighth
        // field, which drops entry 0.
        if (!(fields >> number >> value >> size >> type >> binding >> visibility >> index >> name) ||
            number.back() != ':')
            continue;
        if (index == "UND" || (type != "NOTYPE" && type != "OBJECT" && type != "FUNC"))
            continue;
        const bool global = binding == "GLOBAL" || binding == "WEAK";
        if (globalOnly && !global)
            continue;
        // Values are printed in hex without a prefix; base 0 lets the size be either decimal or
        // 0x-prefixed.
        symbols.insert({name, static_cast<uint32_t>(std::stoul(value, nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(size, nullptr, 0)), type == "FUNC", global});
    }
    return symbols;
}

const ElfData& program()
{
    // Loaded on the first call and kept for later ones; a failed load is reported again at each
    // call.
    static ElfData elf;
    static const bool loaded = elf.load(Fixtures::get().path("program.elf"));
    EXPECT_TRUE(loaded) << elf.mLastError;
    return elf;
}
} // namespace

TEST(ElfQueriesTest, SymbolListAgreesWithReadelfAndNm)
{
    for (const bool globalOnly : {false, true})
    {
        std::vector<ElfData::ElfSymbol> symbols;
        program().getSymbols("", globalOnly, symbols);
        std::multiset<SymbolKey> listed;
        for (const auto& symbol : symbols)
            listed.insert(keyOf(symbol));
        EXPECT_EQ(validSymbolsFromReadelf("program.elf", globalOnly), listed) << "globalOnly " << globalOnly;
        // Pairs compare by name first and address second, so equal names must be in address order.
        EXPECT_TRUE(std::is_sorted(symbols.begin(), symbols.end(), [](const auto& left, const auto& right) {
            return std::tie(left.name, left.address) < std::tie(right.name, right.address);
        }));
    }

    // nm --defined-only hides file and section symbols, as the list does.
    std::istringstream nm(runCommand("nm --defined-only '" + Fixtures::get().path("program.elf").string() + "'"));
    std::multiset<std::pair<std::string, uint32_t>> fromNm;
    std::string value, kind, name;
    // Takes three words a line. An undefined symbol has no value, so without --defined-only its
    // line would shift the words that follow.
    while (nm >> value >> kind >> name)
        fromNm.insert({name, static_cast<uint32_t>(std::stoul(value, nullptr, 16))});
    std::vector<ElfData::ElfSymbol> all;
    program().getSymbols("", false, all);
    std::multiset<std::pair<std::string, uint32_t>> listed;
    for (const auto& symbol : all)
        listed.insert({symbol.name, symbol.address});
    EXPECT_EQ(fromNm, listed);
}

TEST(ElfQueriesTest, SymbolListLeavesOutWhatIsNotAProgramSymbol)
{
    std::vector<ElfData::ElfSymbol> globals;
    program().getSymbols("", true, globals);
    std::vector<std::string> names;
    for (const auto& symbol : globals)
        names.push_back(symbol.name);
    // No locals (domain_init, twin), no undefined missing_fn, no file or section symbols; weak ones count.
    EXPECT_THAT(names, ElementsAre("ABS_VALUE", "KxNote_version", "KxNote_weak", "_start", "buffer", "inner", "main",
                                   "region", "shared_name", "table", "weak_fn"));

    std::vector<ElfData::ElfSymbol> withMain;
    program().getSymbols("main", false, withMain);
    names.clear();
    for (const auto& symbol : withMain)
        names.push_back(symbol.name);
    // The filter matches inside a name too: domain_init contains main. It is local, and listed
    // because globalOnly is false.
    EXPECT_THAT(names, ElementsAre("domain_init", "main"));

    // Equal names sort by address.
    std::vector<ElfData::ElfSymbol> twins;
    program().getSymbols("twin", false, twins);
    ASSERT_EQ(2u, twins.size());
    EXPECT_LT(twins[0].address, twins[1].address);
}

TEST(ElfQueriesTest, SymbolByName)
{
    ElfData elf;
    ASSERT_TRUE(elf.load(Fixtures::get().path("program.elf")));
    ElfData::ElfSymbol symbol;
    ASSERT_TRUE(elf.getSymbol("shared_name", symbol)); // one global, two locals
    EXPECT_TRUE(symbol.isGlobal);
    EXPECT_EQ(0x102Bu, symbol.address);

    ASSERT_TRUE(elf.getSymbol("counter", symbol)); // the only local one
    EXPECT_FALSE(symbol.isGlobal);
    EXPECT_EQ(0x2000000Au, symbol.address);
    EXPECT_EQ(4u, symbol.size);

    ASSERT_TRUE(elf.getSymbol("weak_fn", symbol));
    EXPECT_TRUE(symbol.isGlobal);
    EXPECT_TRUE(symbol.isFunction);

    // With two locals and no global there is nothing to choose by, so the lookup fails and the
    // message gives the number.
    EXPECT_FALSE(elf.getSymbol("twin", symbol));
    EXPECT_EQ("2 local symbols are named \"twin\", and none of them is global.", elf.mLastError);
    EXPECT_FALSE(elf.getSymbol("missing_fn", symbol)); // undefined
    EXPECT_EQ("The symbol table holds no symbol \"missing_fn\".", elf.mLastError);
    // The lookup takes the whole name, unlike the filter of getSymbols: mai is only the start of
    // main.
    EXPECT_FALSE(elf.getSymbol("mai", symbol));
}

TEST(ElfQueriesTest, SymbolAtAddressPrefersTheSmallestCover)
{
    ElfData elf;
    ASSERT_TRUE(elf.load(Fixtures::get().path("program.elf")));
    ElfData::ElfSymbol symbol;
    uint32_t offset = 0;
    // An offset of 3 means that inner starts at 0x1012; its 8 bytes end at 0x1019. region runs
    // from 0x100A to 0x1029, so both cover 0x1015 and the smaller one wins.
    ASSERT_TRUE(elf.getSymbolAt(0x1015, symbol, offset)); // inside inner (8 bytes) inside region (32)
    EXPECT_EQ("inner", symbol.name);
    EXPECT_EQ(3u, offset);
    ASSERT_TRUE(elf.getSymbolAt(0x100A, symbol, offset));
    EXPECT_EQ("region", symbol.name);
    EXPECT_EQ(0u, offset);
    ASSERT_TRUE(elf.getSymbolAt(0x20001000 + 63, symbol, offset));
    EXPECT_EQ("buffer", symbol.name);
    EXPECT_EQ(63u, offset);

    // 0x100A + 32 is 0x102A, the first address past region: the end of a symbol is not part of it,
    // and a label of size 0 covers nothing.
    EXPECT_FALSE(elf.getSymbolAt(0x102A, symbol, offset)); // only the size-0 no_size_label
    EXPECT_EQ("No symbol covers the address 0x102A.", elf.mLastError);
    EXPECT_FALSE(elf.getSymbolAt(0xFFFFFFFF, symbol, offset));
    EXPECT_EQ("No symbol covers the address 0xFFFFFFFF.", elf.mLastError);
}

TEST(ElfQueriesTest, WordImageObjectSizesAreInUnits)
{
    ElfData elf;
    // No argument says what a unit is, so the reader must tell from the file itself how to give
    // sizes.
    ASSERT_TRUE(elf.load(Fixtures::get().path("words.elf"))) << elf.mLastError;
    struct Case
    {
        const char* name;
        uint32_t size;
    };
    for (const Case& testCase : {Case{"obj8", 4}, Case{"obj3", 3}, Case{"_start", 8}})
    {
        ElfData::ElfSymbol symbol;
        ASSERT_TRUE(elf.getSymbol(testCase.name, symbol)) << testCase.name;
        EXPECT_EQ(testCase.size, symbol.size) << testCase.name;
    }
}

TEST(ElfQueriesTest, SectionQueries)
{
    ElfData elf;
    ASSERT_TRUE(elf.load(Fixtures::get().path("program.elf")));
    EXPECT_THAT(elf.getSectionNames(), ElementsAre("", ".text", ".rel.text", ".rodata", ".rel.rodata", ".data", ".bss",
                                                   ".symtab", ".strtab", ".shstrtab"));
    EXPECT_TRUE(elf.hasSection(".bss"));
    EXPECT_FALSE(elf.hasSection(".nothing"));

    uint32_t address = 0;
    uint32_t length = 0;
    ASSERT_TRUE(elf.getSectionAddressAndLength(".data", address, length));
    EXPECT_EQ(0x20000000u, address);
    EXPECT_EQ(Fixtures::get().sectionBytes("program.elf", ".data").size(), length);
    EXPECT_FALSE(elf.getSectionAddressAndLength(".nothing", address, length));

    // Filled beforehand, to show that a section without bytes succeeds and clears the output,
    // while a missing section returns false.
    std::vector<uint8_t> data = {1, 2, 3};
    ASSERT_TRUE(elf.getSectionData(".bss", data)); // no bits
    EXPECT_TRUE(data.empty());
    ASSERT_TRUE(elf.getSectionData(".rodata", data));
    EXPECT_EQ(Fixtures::get().sectionBytes("program.elf", ".rodata"), data);
    EXPECT_FALSE(elf.getSectionData(".nothing", data));

    EXPECT_TRUE(elf.removeSectionFromProgData(".rodata"));
    EXPECT_EQ(0u, elf.mProgData->mSegments.count(0x2000));
    EXPECT_FALSE(elf.removeSectionFromProgData(".nothing"));
}

TEST(ElfQueriesTest, SectionSharingItsOffsetWithAProgramHeaderGivesThatBlock)
{
    Bytes file = Fixtures::get().bytes("program.elf");
    putLe32(file, sectionHeaderOffset(file, ".text") + 20, 4); // .text claims 4 bytes; its segment has more
    ElfData elf;
    ASSERT_TRUE(loadBytes(elf, file, false)) << elf.mLastError;
    std::vector<uint8_t> data;
    ASSERT_TRUE(elf.getSectionData(".text", data));
    // The block read for the program header is found by its file offset and handed out whole, so
    // the false size of 4 has no effect.
    EXPECT_EQ(Fixtures::get().sectionBytes("program.elf", ".text"), data);
    EXPECT_GT(data.size(), 4u);
}

TEST(ElfQueriesTest, SectionsInsideALoadSegmentGiveTheirOwnBytes)
{
    ElfData elf;
    ASSERT_TRUE(elf.load(Fixtures::get().path("one-segment.elf"))) << elf.mLastError;
    ASSERT_EQ(1u, elf.mProgData->mSegments.size());
    // .text starts where the segment does, so it shares the segment's block (tested above).
    for (const char* section : {".rodata", ".data"})
    {
        // Neither section starts at the segment's offset, so no shared block fits, and handing out
        // the whole segment would fail the comparison.
        std::vector<uint8_t> data;
        ASSERT_TRUE(elf.getSectionData(section, data)) << section;
        EXPECT_EQ(Fixtures::get().sectionBytes("one-segment.elf", section), data) << section;
    }
}

TEST(ElfQueriesTest, QueriesBeforeAnyLoadAnswerEmpty)
{
    ElfData elf;
    EXPECT_EQ(0, elf.getMachine());
    // One entry to begin with, so an empty result proves that the list is cleared and not just
    // left alone.
    std::vector<ElfData::ElfSymbol> symbols(1);
    elf.getSymbols("", false, symbols);
    EXPECT_TRUE(symbols.empty());
    ElfData::ElfSymbol symbol;
    uint32_t offset = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    EXPECT_FALSE(elf.getSymbol("main", symbol));
    EXPECT_FALSE(elf.getSymbolAt(0, symbol, offset));
    EXPECT_TRUE(elf.getSectionNames().empty());
    EXPECT_FALSE(elf.hasSection(".text"));
    EXPECT_FALSE(elf.getSectionAddressAndLength(".text", address, length));
    EXPECT_FALSE(elf.getSectionData(".text", data));
    EXPECT_FALSE(elf.removeSectionFromProgData(".text"));

    ElfData program;
    ASSERT_TRUE(program.load(Fixtures::get().path("program.elf")));
    EXPECT_EQ(3, program.getMachine()); // EM_386
}

// The same bytes read both ways. Below 64 bits the two values differ when bit 6 of the last byte
// is set, since the signed form extends that bit upwards.
struct LebCase
{
    std::vector<uint8_t> bytes;
    uint64_t unsignedValue;
    int64_t signedValue;
};

TEST(BinaryRecordTest, DecodesLeb128Examples)
{
    // The examples of the DWARF definition, and values beyond 32 bits.
    const std::vector<LebCase> cases = {
        {{0x02}, 2, 2},
        {{0x7F}, 127, -1},
        {{0x80, 0x01}, 128, 128},
        {{0x81, 0x7F}, 16257, -127},
        {{0x81, 0x01}, 129, 129},
        {{0x80, 0x7F}, 16256, -128},
        {{0x82, 0x01}, 130, 130},
        {{0xB9, 0x64}, 12857, -3527},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, 0x100000000ull, 0x100000000ll},
        {{0x80, 0x80, 0x80, 0x80, 0x70}, 0x700000000ull, -0x100000000ll},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, -1},
    };
    // 0xB9 0x64 gives 57 + 100 * 128 = 12857 unsigned. Bit 6 of 0x64 is set, so the signed reading
    // subtracts 2^14 = 16384, which leaves -3527. The ten-byte row fills all 64 bits: nine bytes
    // give 63, and the last one supplies the top bit.
    for (const auto& testCase : cases)
    {
        BinaryRecord forUnsigned(testCase.bytes);
        EXPECT_EQ(testCase.unsignedValue, forUnsigned.readULEB128());
        // The position must stop right behind the last byte, neither short of it nor beyond.
        EXPECT_EQ(testCase.bytes.size(), forUnsigned.getPos());
        BinaryRecord forSigned(testCase.bytes);
        EXPECT_EQ(testCase.signedValue, forSigned.readSLEB128());
        EXPECT_FALSE(forSigned.hasMoreData(0));
    }
}

TEST(BinaryRecordTest, ReadsItsOwnCopy)
{
    std::vector<uint8_t> bytes = {1, 2};
    BinaryRecord record(bytes);
    // Changed after construction: the reads below must still give 1.
    bytes[0] = 9;
    // The argument is a distance from the current position: with two bytes at position 0, byte 1
    // exists and byte 2 doesn't.
    EXPECT_TRUE(record.hasMoreData(1));
    EXPECT_FALSE(record.hasMoreData(2));
    // Peeking leaves the position alone, so the read that follows gives the same byte.
    EXPECT_EQ(1, record.peekByte());
    EXPECT_EQ(1, record.readByte());
    EXPECT_TRUE(record.hasMoreData(0)); // at the last byte
    EXPECT_FALSE(record.hasMoreData(1));
    EXPECT_EQ(2, record.readByte());
    EXPECT_FALSE(record.hasMoreData(0));
    EXPECT_EQ(2u, record.getPos());
}
