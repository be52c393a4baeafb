// ELF executable to a flat binary image plus a symbol listing ("address size name" per line): the
// counterpart of `objcopy -O binary in.elf out.bin` and `nm in.elf`. With --image-only it writes the image
// and no listing: objcopy's share of the work alone.
#include "DriverFiles.h"

#include "image/ElfData.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace {

constexpr size_t kSliceBytes = 64 * 1024;

// "aaaaaaaa ssssssss T " (or " D "): the address and size as eight lower-case hex digits each, as "%08x"
// prints them, written in place; printf's format parsing dominated the listing.
void appendFields(std::string& text, uint32_t address, uint32_t size, bool isFunction)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    char fields[20];
    for (int i = 7; i >= 0; --i, address >>= 4, size >>= 4)
    {
        fields[i] = kDigits[address & 0xF];
        fields[9 + i] = kDigits[size & 0xF];
    }
    fields[8] = ' ';
    fields[17] = ' ';
    fields[18] = isFunction ? 'T' : 'D';
    fields[19] = ' ';
    text.append(fields, sizeof fields);
}

} // namespace

int main(int argc, char** argv)
{
    const char* const program = argv[0];
    const bool imageOnly = argc == 4 && std::string(argv[1]) == "--image-only";
    if (argc != 4)
        return driverFailure(program, "usage: bench_elf_listing <in.elf> <out.bin> <out.sym>\n"
                                      "       bench_elf_listing --image-only <in.elf> <out.bin>");
    if (imageOnly)
        ++argv; // the paths follow the option
    ElfData elf;
    if (!elf.load(boost::filesystem::path(argv[1])))
        return driverFailure(program, elf.mLastError);
    // Segment by segment with zero gaps, as objcopy streams sections: no flat copy of the image.
    if (!writeDriverImage(argv[2], *elf.mProgData, 0))
        return 1;
    if (imageOnly)
        return 0;

    std::vector<ElfData::ElfSymbol> symbols;
    elf.getSymbols("", false, symbols);
    // Written in slices, as nm streams its output, so the listing never sits whole in memory.
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    std::string listing;
    listing.reserve(kSliceBytes + 512);
    for (const ElfData::ElfSymbol& symbol : symbols)
    {
        appendFields(listing, symbol.address, symbol.size, symbol.isFunction);
        listing += symbol.name;
        listing += '\n';
        if (listing.size() >= kSliceBytes)
        {
            out.write(listing.data(), static_cast<std::streamsize>(listing.size()));
            listing.clear();
        }
    }
    out.write(listing.data(), static_cast<std::streamsize>(listing.size()));
    out.close();
    if (!out)
        return driverFailure(program, std::string("Unable to write ") + argv[3]);
    return 0;
}
