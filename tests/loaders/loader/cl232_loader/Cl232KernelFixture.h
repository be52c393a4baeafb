#pragma once

#include "loaders/loader/boot_rom_loader/ScriptedLoaderFixture.h"
#include "loaders/loader/cl232_loader/Cl232Loader.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

// The CL232 loader on the real pass-through network layer over a scripted packet adapter; the test plays
// the kernel: it confirms every unit, answers each command as a kernel would (or as the script says), and
// ends every wait that finds no reply with timed_out at once.
namespace cl232_test {

using namespace boot_rom_test;
using Words = std::vector<std::uint16_t>;

inline Bytes wordBytes(const Words& words)
{
    Bytes bytes;
    for (const auto word : words)
    {
        bytes.push_back(static_cast<unsigned char>(word >> 8));
        bytes.push_back(static_cast<unsigned char>(word));
    }
    return bytes;
}

inline Words bytesWords(const Bytes& bytes)
{
    Words words;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    return words;
}

// The key of the unlocking tests and its module parameters.
inline const Bytes kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

inline std::string accessJson(const std::string& module)
{
    std::string key;
    for (std::size_t i = 0; i < kKey.size(); ++i)
        key += (i ? "," : "") + std::to_string(kKey[i]);
    return R"("target_access":{"module":")" + module + R"(","params":{"key":[)" + key + "]}}";
}

// A chip with six erasable sectors S0..S5 in bank 0.
inline std::string chipJson()
{
    std::string sectors;
    for (int i = 0; i < 6; ++i)
    {
        const long start = 0x80000 + i * 0x1000;
        sectors += (i ? "," : "") + std::string(R"({"tag":"S)") + std::to_string(i) + R"(","range":[)" +
                   std::to_string(start) + "," + std::to_string(start + 0xFFF) + "]}";
    }
    return R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2},"memory":{"flash":{"alignment":16,)"
           R"("block_size":8,"banks":[{"tag":"B0","sectors":[)" +
           sectors + "]}]}}}}";
}

// A word-wide image of `words` words at `address`: 16 words make one 32-byte block.
inline boost::shared_ptr<ProgData> image(unsigned words, unsigned address = 0x8000)
{
    auto data = boost::make_shared<ProgData>(false, 2);
    std::vector<std::uint16_t> values;
    for (unsigned i = 0; i < words; ++i)
        values.push_back(static_cast<std::uint16_t>(0x0101 * i + 0x1000));
    EXPECT_TRUE(data->addSegment(address, values));
    return data;
}

// What the kernel does with one unit.
struct Answer
{
    std::vector<Bytes> replies;
    bool refused = false;                // a confirmation with an error result
    boost::system::error_code putError;  // the put fails
    bool hold = false;                   // the put stays unconfirmed

    static Answer words(const Words& reply)
    {
        Answer answer;
        answer.replies.push_back(wordBytes(reply));
        return answer;
    }
    static Answer silent() { return Answer{}; }
};

// Also plays the kernel for the CL232 loader through a debug probe (Cl232KernelOf<Cl232EmuLoader>).
template <typename LoaderClass> class Cl232KernelOf : public ScriptedLoaderFixture<LoaderClass>
{
public:
    using Base = ScriptedLoaderFixture<LoaderClass>;
    using Base::dataRequests;
    using Base::indicate;
    using Base::loader;
    using Base::packets;
    using Base::pump;
    using Base::reports;
    using Base::start;

    // May replace the kernel's answer to a unit (given with its index among all units sent).
    using Script = std::function<std::optional<Answer>(const Packet& unit, std::size_t index)>;

    void configure(const std::string& settings, const std::string& global = "", unsigned imageWords = 48,
                   unsigned imageAddress = 0x8000)
    {
        ASSERT_TRUE(loader->setParameter("chip", chipJson())) << loader->getMessage();
        ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader->getMessage();
        ASSERT_TRUE(loader->setParameter("global", R"({"global":{)" + global + "}}")) << loader->getMessage();
        ASSERT_TRUE(loader->setProgData(image(imageWords, imageAddress))) << loader->getMessage();
    }

    static Answer defaultAnswer(const Packet& unit)
    {
        if (unit->mType == PacketDataUnit::ChangeParameterRequest)
            return {};
        const Words words = bytesWords(unit->mData);
        if (words.empty())
            return {};
        switch (words[0])
        {
        case 0xD0:
            return Answer::words({0xD0});
        case 0xD9:
            return Answer::words({0xD9, words.at(1), words.at(2)});
        case 0xD6:
            return Answer::words({0xD6, 0x1234, 5});
        case 0xD4:
            return Answer::words({0xD4, 0});
        case 0xD7:
            return Answer::words({0xD7, 0x0203});
        case 0xD1:
            return Answer::words({0xD1, 0});
        case 0xD2:
            return Answer::words({0xD2, words.at(1), 0});
        case 0xD5:
            return Answer::words({0xD5, words.at(1), words.at(2), 0});
        case 0xDA:
            return Answer::words({0xDA, 0, 0, 0});
        case 0xDB:
            return Answer::words({0xDB, words.at(1), words.at(2), 0});
        default:
            return {};
        }
    }

    // One step of the kernel; false when nothing was pending.
    bool kernel()
    {
        if (packets->pendingRequests() > held)
        {
            const Packet unit = packets->requests()[packets->requests().size() - packets->pendingRequests() + held];
            const std::size_t index = served++;
            std::optional<Answer> scripted = script ? script(unit, index) : std::nullopt;
            const Answer answer = scripted ? *scripted : defaultAnswer(unit);
            if (answer.hold)
            {
                ++held;
                return true;
            }
            const auto type = unit->mType == PacketDataUnit::ChangeParameterRequest
                                  ? PacketDataUnit::ChangeParameterConfirmation
                                  : PacketDataUnit::Confirmation;
            packets->confirm(answer.putError,
                             answer.putError ? Packet()
                                             : PacketDataUnit::getSharedInstance(
                                                   type, answer.refused ? PacketDataUnit::Error : PacketDataUnit::Ok,
                                                   unit->mTA, unit->mSA),
                             held);
            for (const auto& reply : answer.replies)
                owed.push_back(reply);
            return true;
        }
        if (packets->pendingIndications() > 0)
        {
            if (owed.empty())
                return packets->indicate(kTimedOut, Packet());
            const Bytes reply = owed.front();
            owed.pop_front();
            return indicate(reply);
        }
        return false;
    }

    // Runs the job with the kernel answering; false when it did not end.
    bool run()
    {
        start();
        return pump([this] { return kernel(); });
    }

    // The kernel commands sent (parameter messages left out), as words.
    std::vector<Words> commands() const
    {
        std::vector<Words> out;
        for (const Packet& packet : dataRequests())
            out.push_back(bytesWords(packet->mData));
        return out;
    }

    std::vector<std::uint16_t> codes() const
    {
        std::vector<std::uint16_t> out;
        for (const Words& words : commands())
            out.push_back(words.empty() ? 0xFFFF : words[0]);
        return out;
    }

    std::vector<int> events() const
    {
        std::vector<int> out;
        for (const Report& report : reports)
            out.push_back(report.type);
        return out;
    }

    Script script;
    std::deque<Bytes> owed;
    std::size_t held = 0;
    std::size_t served = 0;
};

using Cl232Kernel = Cl232KernelOf<Cl232Loader>;

} // namespace cl232_test
