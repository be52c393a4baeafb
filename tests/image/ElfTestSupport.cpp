/*
 * Supplies the ELF tests with fixture files, byte-level helpers and figures on memory use. The
 * first call of Fixtures::get assembles and links the fixtures in a new temporary directory, which
 * is removed when the static object is destroyed. The helpers read and patch ELF fields by offset
 * and pass byte vectors through ElfData as streams. The replaced operators new and delete send
 * allocations through two functions that keep shared atomic counters; a test resets a counter,
 * runs its load and then reads the figure.
 */
#include "ElfTestSupport.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <stdexcept>

#include <malloc.h>
#include <sys/wait.h>

namespace
{
// These are constant-initialized, so allocations made while other static objects are being
// constructed already count correctly.
std::atomic<size_t> gLargestAllocation{0};
std::atomic<size_t> gLiveBytes{0};
std::atomic<size_t> gPeakLiveBytes{0};

// A failed exchange reloads current, and the loop then compares again. If another thread has
// stored something larger in the meantime, it ends without writing, so the maximum never goes down
// here.
void raiseTo(std::atomic<size_t>& maximum, size_t value)
{
    size_t current = maximum.load(std::memory_order_relaxed);
    while (value > current && !maximum.compare_exchange_weak(current, value, std::memory_order_relaxed))
    {
    }
}

void* allocate(size_t size)
{
    // Recorded before the attempt, so a huge request counts even when malloc refuses it.
    raiseTo(gLargestAllocation, size);
    // malloc(0) may return null, which would look like a failure; operator new has to return a
    // real pointer for size 0.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
    {
        // fetch_add returns the total before the addition, so the size is added once more to get
        // the new total. The usable size is counted, not the requested one, because release can
        // find out only that.
        raiseTo(gPeakLiveBytes, gLiveBytes.fetch_add(malloc_usable_size(memory)) + malloc_usable_size(memory));
        return memory;
    }
    throw std::bad_alloc();
}

void release(void* memory)
{
    // The size has to be asked for before the block is freed.
    if (memory != nullptr)
        gLiveBytes.fetch_sub(malloc_usable_size(memory));
    std::free(memory);
}
} // namespace

// Replaced so that the tests can bound what a load allocates for a file of a given size.
void* operator new(size_t size)
{
    return allocate(size);
}
void* operator new[](size_t size)
{
    return allocate(size);
}
void operator delete(void* memory) noexcept
{
    release(memory);
}
void operator delete[](void* memory) noexcept
{
    release(memory);
}
void operator delete(void* memory, size_t) noexcept
{
    // The size argument is ignored; release asks the heap, so the amount subtracted is the one
    // that was added.
    release(memory);
}
void operator delete[](void* memory, size_t) noexcept
{
    release(memory);
}

namespace elftest
{
// Returns what the command writes to standard output; error text is included only if the command
// redirects it. A status of -1 means that the shell did not exit normally, and callers may pass
// null if they don't need it.
std::string runCommand(const std::string& command, int* status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> chunk;
    size_t count = 0;
    while ((count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), count);
    const int result = ::pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

const Fixtures& Fixtures::get()
{
    // Built once, on first use. If the constructor throws, the next call tries again.
    static const Fixtures fixtures;
    return fixtures;
}

Fixtures::Fixtures()
{
    mDirectory = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tvx-elf-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(mDirectory);
    const std::string sources = TVX_TEST_DATA_DIR "/elf/";
    const std::string script = " -T '" + sources + "image.ld'";
    // The object files have to exist before the links below, and run executes everything inside
    // mDirectory, so plain file names are enough.
    for (const char* name : {"program", "helper_a", "helper_b", "words", "loader"})
        run(std::string("as --32 -o ") + name + ".o '" + sources + name + ".s'");
    // The option for unresolved symbols lets the link succeed with undefined references left in,
    // and --emit-relocs keeps the relocations in the linked file.
    run("ld -m elf_i386 -n --emit-relocs --unresolved-symbols=ignore-all" + script +
        " -o program.elf program.o helper_a.o helper_b.o");
    // -N: one load segment that holds .text, .rodata and .data at offsets inside it.
    run("ld -m elf_i386 -N -e 0 --no-warn-rwx-segments --unresolved-symbols=ignore-all -o one-segment.elf "
        "program.o helper_a.o helper_b.o");
    run("ld -m elf_i386 -n" + script + " -o words-i386.elf words.o");
    run("ld -m elf_i386 -n" + script + " -o loader.elf loader.o");
    // Comes after the link of loader.elf, since -I . lets the assembler find files in this
    // directory and notes.elf is expected to carry that loader.
    run("as --32 -I . -o notes.o '" + sources + "notes.s'");
    run("ld -m elf_i386 -n" + script + " -o notes.elf notes.o");
    run("as --32 -I . --defsym TRUNCATED=1 -o notes_truncated.o '" + sources + "notes.s'");
    run("ld -m elf_i386 -n" + script + " -o notes_truncated.elf notes_truncated.o");

    // The word-addressed fixture is a C28x image; objcopy reads only the unpatched file.
    Bytes words = readBytes(path("words-i386.elf"));
    putLe16(words, 18, 141);
    writeBytes(path("words.elf"), words);
}

Fixtures::~Fixtures()
{
    boost::system::error_code error;
    // The overload with an error code does not throw, which matters in a destructor.
    boost::filesystem::remove_all(mDirectory, error);
}

void Fixtures::run(const std::string& command) const
{
    int status = 0;
    // The cd affects only the shell started for this command, not the test process. Error text is
    // merged into the output so that the exception can show it.
    const std::string output = runCommand("cd '" + mDirectory.string() + "' && " + command + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("fixture command failed: " + command + "\n" + output);
}

Bytes Fixtures::bytes(const std::string& name) const
{
    return readBytes(path(name));
}

Bytes Fixtures::sectionBytes(const std::string& name, const std::string& section) const
{
    // The name joins both parts, such as program.elf.text.bin, so different sections do not
    // overwrite each other.
    const auto output = scratch(name + section + ".bin");
    run("objcopy -O binary -j " + section + " " + name + " '" + output.string() + "'");
    return readBytes(output);
}

Bytes readBytes(const boost::filesystem::path& path)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const boost::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream file(path.string(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

uint32_t getLe32(const Bytes& bytes, size_t offset)
{
    // Each byte is widened before the shift, as a byte promoted to int could reach the sign bit
    // when shifted by 24. at() throws if the field runs past the end.
    return static_cast<uint32_t>(bytes.at(offset)) | (static_cast<uint32_t>(bytes.at(offset + 1)) << 8) |
           (static_cast<uint32_t>(bytes.at(offset + 2)) << 16) | (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

void putLe16(Bytes& bytes, size_t offset, uint16_t value)
{
    bytes.at(offset) = static_cast<uint8_t>(value);
    bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void putLe32(Bytes& bytes, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

size_t programHeaderOffset(const Bytes& file, size_t index)
{
    // e_phoff is at 28 and an entry takes 32 bytes: with a table at 52, index 2 gives 116. The
    // index is not checked against the header count.
    return getLe32(file, 28) + index * 32;
}

size_t sectionHeaderOffset(const Bytes& file, const std::string& name)
{
    const size_t headers = getLe32(file, 32);
    const size_t count = file.at(48) | (file.at(49) << 8);
    // e_shstrndx picks the header of the name table, and sh_offset is 16 bytes into it. With
    // headers at 1000 and index 5, the field is read at 1000 + 200 + 16 = 1216.
    const size_t names = getLe32(file, headers + (file.at(50) | (file.at(51) << 8)) * 40 + 16);
    for (size_t i = 0; i < count; ++i)
    {
        const size_t header = headers + i * 40;
        // The first field of a section header is the offset of its name within that table; the
        // name ends at a zero.
        const char* text = reinterpret_cast<const char*>(&file.at(names + getLe32(file, header)));
        if (name == text)
            return header;
    }
    throw std::runtime_error("no section " + name);
}

bool loadBytes(ElfData& elf, const Bytes& file, bool raw)
{
    std::istringstream stream(std::string(file.begin(), file.end()), std::ios::binary);
    return elf.load(stream, raw);
}

Bytes saveBytes(ElfData& elf, bool raw, bool* ok)
{
    std::ostringstream stream(std::ios::binary);
    const bool saved = elf.save(stream, raw);
    if (ok != nullptr)
        *ok = saved;
    const std::string text = stream.str();
    // A failed save gives an empty vector and drops whatever was written, so ok is the way to tell
    // the two outcomes apart.
    return saved ? Bytes(text.begin(), text.end()) : Bytes();
}

void resetLargestAllocation()
{
    gLargestAllocation = 0;
}

size_t largestAllocation()
{
    return gLargestAllocation;
}

namespace
{
size_t gLiveAtReset = 0;
}

void resetPeakLiveBytes()
{
    gLiveAtReset = gLiveBytes.load();
    gPeakLiveBytes = gLiveAtReset;
}

size_t peakLiveBytesSinceReset()
{
    // Gives growth since the reset, not the total: 1000 bytes live at the reset and a peak of 5000
    // give 4000. The peak starts at the baseline and only rises, so the difference cannot wrap.
    return gPeakLiveBytes.load() - gLiveAtReset;
}
} // namespace elftest
