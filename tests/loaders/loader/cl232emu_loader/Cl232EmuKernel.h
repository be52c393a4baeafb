#pragma once

#include "emu/EmuAdapterHandle.h"
#include "emu/NullEmuAdapter.h"
#include "loaders/loader/cl232_loader/Cl232KernelFixture.h"
#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"

#include <cstdint>
#include <string>
#include <vector>

// The CL232 loader through a debug probe on the real pass-through network layer over a scripted packet
// adapter; the test plays the kernel behind the mailbox (Cl232KernelOf) and the probe that writes the
// kernel's program buffer.
namespace cl232emu_test
{

using namespace cl232_test;

// The stepped mailboxes [T, R] of the fixtures.
constexpr std::uint32_t kToTarget = 0x9000;
constexpr std::uint32_t kToHost = 0x9100;
inline const std::string kBufferMessage = R"({"param":"buffer", "value":[36864,37120]})";
inline const std::string kActive = R"({"param":"mode", "value":"active"})";
inline const std::string kPassive = R"({"param":"mode", "value":"passive"})";

// Keeps what the loader writes through it; its writes may be made to fail.
class BufferProbe : public NullEmuAdapter
{
public:
    struct Write
    {
        std::uint32_t address;
        std::vector<std::uint16_t> words;
    };

    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override
    {
        if (failWrites)
            return false;
        writes.push_back({address, std::vector<std::uint16_t>(buffer, buffer + count)});
        return true;
    }

    bool failWrites = false;
    std::vector<Write> writes;
};

class Cl232EmuKernel : public Cl232KernelOf<Cl232EmuLoader>
{
public:
    Cl232EmuKernel() : handle(new BufferProbe), probe(static_cast<BufferProbe*>(handle.get())) {}

    // `settings` joins the fixture's mailbox; the probe is handed over as the engine hands it.
    void configureEmu(const std::string& settings, const std::string& global = "", unsigned imageWords = 48,
                      unsigned imageAddress = 0x8000)
    {
        configure(R"("emubuf":[36864,37120])" + (settings.empty() ? std::string() : "," + settings), global, imageWords,
                  imageAddress);
        ASSERT_TRUE(loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle))) << loader->getMessage();
    }

    // The kernel tells of a program buffer of `words` words at `address`; the other units as the script
    // set before says.
    void programBuffer(std::uint32_t address, std::uint16_t words)
    {
        Script inner = script;
        script = [=](const Packet& unit, std::size_t index) -> std::optional<Answer>
        {
            const Words sent = bytesWords(unit->mData);
            if (unit->mType == PacketDataUnit::Request && !sent.empty() && sent[0] == 0xDA)
                return Answer::words(
                    {0xDA, static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address), words});
            return inner ? inner(unit, index) : std::nullopt;
        };
    }

    // A fresh loader and kernel for the next case of a table.
    void renew()
    {
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        script = {};
        probe->writes.clear();
        probe->failWrites = false;
    }

    std::size_t count(std::uint16_t code) const
    {
        std::size_t n = 0;
        for (const auto c : codes())
            n += c == code;
        return n;
    }

    static std::string errorData(const std::string& text, bool link)
    {
        return (link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text))->data;
    }

    // The run ended once, failed with `text`.
    void expectFailed(const std::string& text, bool link)
    {
        EXPECT_EQ(finalReports(), 1);
        EXPECT_TRUE(nothingAfterFinal());
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(last().state, Loader::Failed);
        EXPECT_EQ(last().data, errorData(text, link));
    }

    EmuAdapterHandle handle;
    BufferProbe* probe;
};

// Answers the command `code` (every time) with `answer`.
inline Cl232EmuKernel::Script answering(std::uint16_t code, Answer answer)
{
    return [code, answer](const Packet& unit, std::size_t) -> std::optional<Answer>
    {
        const Words words = bytesWords(unit->mData);
        if (unit->mType == PacketDataUnit::Request && !words.empty() && words[0] == code)
            return answer;
        return std::nullopt;
    };
}

} // namespace cl232emu_test
