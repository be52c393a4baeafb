/*
 * Turns a program image into a 32-bit ELF file: a file header, one program header per segment, the
 * segment bytes, and last a note area. Everything is written through one recursive routine,
 * because an image's loader is itself an image and is stored as a complete ELF file inside a note.
 * Sizes are computed separately from writing, and each write is checked against that computed
 * size. The public methods only choose the image, the machine override and where the error text
 * goes.
 */
#include "image/ElfData.h"
#include "image/ElfDataLayout.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>

using namespace elf_layout;

// With a 4-byte aligned name, 13 to 16 bytes all round up to 16, so the descriptor starts where a
// reader computes it. A 12-byte name would move it to 12.
static_assert(sizeof(kElfMakerIdentifier) >= 13 && sizeof(kElfMakerIdentifier) <= kNoteNameFieldSize,
              "the maker identifier and its zero must fill the 16-byte name field");

namespace
{
bool hasNoteArea(const ProgData& image)
{
    return !image.mNotes.empty() || image.mLoader != nullptr;
}

// All notes and the loader share a single program header.
uint64_t programHeaderCount(const ProgData& image)
{
    return image.mSegments.size() + (hasNoteArea(image) ? 1 : 0);
}

// Must mirror the layout in writeImage, which compares its result with this one. The loader is
// sized by recursion, including any loader of its own.
uint64_t fileSizeOf(const ProgData& image)
{
    uint64_t size = kHeaderSize + kProgramHeaderSize * programHeaderCount(image);
    for (const auto& [address, bytes] : image.mSegments)
        size += bytes.size();
    for (const auto& note : image.mNotes)
        size += ElfData::getNoteSize(note.size());
    if (image.mLoader)
        size += ElfData::getNoteSize(fileSizeOf(*image.mLoader));
    return size;
}

uint16_t machineOf(const ProgData& image, uint16_t machineOverride)
{
    if (machineOverride != 0)
        return machineOverride;
    return image.mLauInBytes == 2 ? kMachineC28x : kMachineArm;
}

// The count grows even when the stream has failed; writeImage finds such a failure after its
// flush.
void writeBytes(std::ostream& out, const std::vector<uint8_t>& bytes, uint64_t& written)
{
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    written += bytes.size();
}

// Declared early because writeImage and buildNoteArea call each other.
bool writeImage(const ProgData& image, uint16_t machineOverride, std::ostream& out, bool raw, std::string& error);

// The image's notes (type 3), then its loader image as a complete ELF file (type 4).
bool buildNoteArea(const ProgData& image, bool raw, std::vector<uint8_t>& notes, std::string& error)
{
    notes.clear();
    for (const auto& note : image.mNotes)
        ElfData::encodeAndAppendNote(notes, kNoteText, note);
    if (!image.mLoader)
        return true;
    std::ostringstream loaderFile(std::ios::binary);
    // Override 0 lets the loader's own unit size choose its machine, whatever was set for the
    // outer file.
    if (!writeImage(*image.mLoader, 0, loaderFile, raw, error))
        return false;
    const std::string bytes = loaderFile.str();
    ElfData::encodeAndAppendNote(notes, kNoteLoader, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return true;
}

Elf32_Ehdr_t fileHeaderOf(const ProgData& image, uint16_t machineOverride, uint16_t programHeaders)
{
    Elf32_Ehdr_t header{};
    // The 1 after the magic means 32-bit, the next byte is 1 for little-endian or 2 for
    // big-endian, and the last is the ELF version.
    const uint8_t identification[] = {0x7F, 'E', 'L', 'F', 1, static_cast<uint8_t>(image.mLittleEndian ? 1 : 2), 1};
    std::copy(std::begin(identification), std::end(identification), header.e_ident);
    header.e_type = 2;
    header.e_machine = machineOf(image, machineOverride);
    header.e_version = 1;
    header.e_entry = image.mStartAddress;
    header.e_phoff = kHeaderSize;
    header.e_ehsize = kHeaderSize;
    header.e_phentsize = kProgramHeaderSize;
    header.e_phnum = programHeaders;
    return header;
}

bool writeImage(const ProgData& image, uint16_t machineOverride, std::ostream& out, bool raw, std::string& error)
{
    // e_phnum has 16 bits; more headers would write a file that reads back as another image.
    if (programHeaderCount(image) > std::numeric_limits<uint16_t>::max())
    {
        error = "Too many segments for an ELF file.";
        return false;
    }
    // The notes are built first because their program header needs the finished size.
    std::vector<uint8_t> notes;
    if (!buildNoteArea(image, raw, notes, error))
        return false;

    const auto headerCount = static_cast<uint16_t>(programHeaderCount(image));
    std::vector<Elf32_Phdr_t> programHeaders;
    // Contents follow the headers without gaps. With 52-byte and 32-byte headers, segments of 10
    // and 6 bytes start at 116 and 126, and notes would need a third header, moving both up by 32.
    uint64_t offset = kHeaderSize + kProgramHeaderSize * headerCount;
    for (const auto& [address, bytes] : image.mSegments)
    {
        const auto size = static_cast<uint32_t>(bytes.size());
        programHeaders.push_back({kPtLoad, static_cast<uint32_t>(offset), address, address, size, size, 4, 1});
        offset += size;
    }
    if (!notes.empty())
    {
        // Memory size and addresses are zero because notes occupy no target memory.
        programHeaders.push_back({kPtNote, static_cast<uint32_t>(offset), 0, 0, static_cast<uint32_t>(notes.size()),
                                  0, 0, 0});
        offset += notes.size();
    }

    uint64_t written = 0;
    writeBytes(out, encodeHeader(fileHeaderOf(image, machineOverride, headerCount)), written);
    for (const auto& programHeader : programHeaders)
        writeBytes(out, encodeProgramHeader(programHeader), written);

    for (const auto& programHeader : programHeaders)
    {
        // Checked before the unsigned subtraction below, which would otherwise wrap to a huge
        // filler.
        if (written > programHeader.p_offset)
        {
            error = "Bug with filler size calculation.";
            return false;
        }
        writeBytes(out, std::vector<uint8_t>(programHeader.p_offset - written, 0), written);
        if (programHeader.p_type == kPtNote)
        {
            writeBytes(out, notes, written);
            continue;
        }
        const auto segment = image.mSegments.find(programHeader.p_paddr);
        if (segment == image.mSegments.end())
        {
            error = "Exception: p_paddr not found.";
            return false;
        }
        if (image.mLauInBytes == 2 && !raw)
        {
            // Files hold 16-bit units low byte first; the image holds them high byte first.
            std::vector<uint8_t> swapped = segment->second;
            // Swaps a copy, so the image stays as it was: 12 34 becomes 34 12. An odd last byte
            // keeps its place.
            for (size_t i = 0; i + 1 < swapped.size(); i += 2)
                std::swap(swapped[i], swapped[i + 1]);
            writeBytes(out, swapped, written);
        }
        else
            writeBytes(out, segment->second, written);
    }

    if (offset != fileSizeOf(image) || written != offset)
    {
        error = "Bug with file size calculation.";
        return false;
    }
    // Pushes out buffered bytes first, so that their errors show in the stream state.
    out.flush();
    // A full disk must never pass for a written file.
    if (!out)
    {
        error = "Unable to write file.";
        return false;
    }
    return true;
}

const ProgData& emptyImage()
{
    static const ProgData empty(true, 1);
    return empty;
}
} // namespace

uint64_t ElfData::getNoteSize(uint64_t descriptorBytes)
{
    // Rounds up to a multiple of 4: a 5-byte descriptor gives 12 + 16 + 5 = 33, stored as 36.
    return (kNoteHeaderSize + kNoteNameFieldSize + descriptorBytes + 3) & ~uint64_t{3};
}

void ElfData::encodeAndAppendNote(std::vector<uint8_t>& notes, uint32_t type, const std::vector<uint8_t>& descriptor)
{
    const size_t start = notes.size();
    // The zero fill supplies the name's terminator and the padding after the descriptor. Take the
    // pointer only afterwards, since resizing can move the buffer.
    notes.resize(start + getNoteSize(descriptor.size()), 0);
    uint8_t* note = &notes[start];
    writeLe32(note, sizeof(kElfMakerIdentifier));
    // The unpadded length, so a reader can tell data from padding.
    writeLe32(note + 4, static_cast<uint32_t>(descriptor.size()));
    writeLe32(note + 8, type);
    std::memcpy(note + kNoteHeaderSize, kElfMakerIdentifier, sizeof(kElfMakerIdentifier) - 1);
    std::copy(descriptor.begin(), descriptor.end(), note + kNoteHeaderSize + kNoteNameFieldSize);
}

uint64_t ElfData::getFileSize() const
{
    return fileSizeOf(mProgData ? *mProgData : emptyImage());
}

uint64_t ElfData::getFileSizeOf(const ProgData& image)
{
    return fileSizeOf(image);
}

bool ElfData::saveImage(const ProgData& image, std::ostream& out, bool raw, std::string& error)
{
    return writeImage(image, 0, out, raw, error);
}

bool ElfData::save(std::ostream& out, bool raw)
{
    return writeImage(mProgData ? *mProgData : emptyImage(), mMachine, out, raw, mLastError);
}

bool ElfData::save(const boost::filesystem::path& path)
{
    std::ofstream file(path.string(), std::ios::binary | std::ios::trunc);
    if (!file)
    {
        mLastError = "Unable to open file.";
        return false;
    }
    if (!save(file, false))
        return false;
    // Closed explicitly because the destructor would hide a failure of the last write.
    file.close();
    if (file.fail())
    {
        mLastError = "Unable to write file.";
        return false;
    }
    return true;
}
