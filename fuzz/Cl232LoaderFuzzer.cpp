// What the CL232 loaders read from outside: the kernel's replies (through every reply check) and their job
// parameters from packages (the probe loader's emulator hand-over is an address inside the process, not
// outside input).
#include "loaders/loader/cl232_loader/Cl232Loader.h"
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"
#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"
#include "loaders/loader/template_loader/TemplateLoader.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs one reply through every check, whichever command it carries. The program and buffer checks
// return false for a reply that passes, so each abort below means "passed, although the words do
// not bear it out".
void checkReplies(const std::vector<unsigned char>& bytes)
{
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Indication, 0, 1);
    unit->setData(bytes);
    const cl232::Words words = unit->getData16();
    // An odd last byte still gets a word of its own: 5 bytes make 3 words.
    if (words.size() != (bytes.size() + 1) / 2)
        std::abort();
    std::uint32_t rate = 0;
    std::string id, revision, version;
    cl232::checkPing(words);
    cl232::checkBaudRate(words, rate);
    cl232::checkChipId(words, id, revision);
    cl232::checkSecurity(words);
    cl232::checkFlashApi(words, version);
    cl232::checkErase(words);
    // The expected address is taken from the reply itself, high word first, so the address
    // comparison can succeed on arbitrary input: words 1 and 2 of 0x0008 and 0x1000 give
    // 0x00081000. Replies under three words use 0.
    const std::uint32_t address = words.size() > 2 ? std::uint32_t{words[1]} << 16 | words[2] : 0;
    // A reply that passes names the block that was sent.
    if (!cl232::checkProgram(cl232::ProgramLong, address, words) &&
        (words.size() < 4 || words[0] != cl232::ProgramLong || words[3] != 0))
        std::abort();
    // The short form has a one-word address, so the word that must be zero moves from index 3 to 2
    // and three words are enough.
    if (!cl232::checkProgram(cl232::ProgramShort, words.size() > 1 ? words[1] : 0, words) &&
        (words.size() < 3 || words[0] != cl232::ProgramShort || words[2] != 0))
        std::abort();
    std::uint16_t bufferWords = 0;
    std::uint32_t bufferAddress = 0;
    // Here the length must be exactly four words, and both outputs must equal what the reply
    // holds.
    if (!cl232::checkProgramBufInfo(words, bufferAddress, bufferWords) &&
        (words.size() != 4 || bufferAddress != address || bufferWords != words[3]))
        std::abort();
    for (const auto command : {cl232::ProgramLong, cl232::ProgramFromBuffer})
    {
        if (!cl232::checkMailboxProgram(command, address, words) &&
            (words.size() < 4 || words[0] != command || words[3] != 0))
            std::abort();
    }
}

} // namespace

// Byte 0 modulo 6 picks the target: 0 to 3 a Cl232Loader parameter, 4 one of the other two
// loaders, 5 the reply checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<unsigned char> rest(data + 1, data + size);
    const std::string text(rest.begin(), rest.end());
    static const char* const kNames[] = {"settings", "global", "chip", "runmode"};
    const unsigned choice = data[0] % 6;
    if (choice == 5)
    {
        checkReplies(rest);
        return 0;
    }
    if (choice == 4 && (data[0] & 0x40))
    {
        static const char* const kEmuNames[] = {"settings", "global", "chip", "runmode"};
        auto* loader = new Cl232EmuLoader();
        // Bit 7 is the low bit of the index and bit 5 the high one. Byte 0x64 is 100, so choice 4
        // with bit 6 set, and gives index 2, "chip".
        loader->setParameter(kEmuNames[data[0] >> 7 | (data[0] >> 4 & 2)], text);
        loader->getMessage();
        loader->destroy();
        return 0;
    }
    if (choice == 4)
    {
        auto* loader = new TemplateLoader();
        loader->setParameter(data[0] & 0x80 ? "global" : "settings", text);
        loader->getMessage();
        loader->destroy();
        return 0;
    }
    // Choices 4 and 5 have returned by now, so the index stays within the four names.
    auto* loader = new Cl232Loader();
    loader->setParameter(kNames[choice], text);
    loader->getMessage();
    loader->destroy();
    return 0;
}
