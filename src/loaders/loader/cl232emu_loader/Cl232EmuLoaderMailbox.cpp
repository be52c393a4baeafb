// The mailbox link: its set-up, the commands that travel through it, and the blocks that bypass it
// through the probe.
#include "image/Crc16.h"
#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"

#include <boost/format.hpp>

namespace
{

const char* const kGoPassiveFailed = "Unable to go passive.";
const char* const kWriteFailed = "Unable to write memory.";

} // namespace

std::string Cl232EmuLoader::modeMessage(const char* mode)
{
    return (boost::format(R"({"param":"mode", "value":"%1%"})") % mode).str();
}

void Cl232EmuLoader::stepMailbox()
{
    if (mMailbox.size() != 2)
    {
        fail("Emulator buffer not configured.");
        return;
    }
    const std::string message =
        (boost::format(R"({"param":"buffer", "value":[%1%,%2%]})") % mMailbox[0] % mMailbox[1]).str();
    sendParameter(message, [this] { stepActive(); }, {"Unable to set parameter: " + message});
}

void Cl232EmuLoader::stepActive()
{
    const std::string message = modeMessage("active");
    sendParameter(message, [this] { stepPing(); }, {"Unable to set parameter: " + message});
}

void Cl232EmuLoader::command(cl232::Command code, const Unit& request, std::function<void(const Words&)> onReply)
{
    loader::ExchangeRules rules = cl232::exchangeRules(code);
    // A buffered block has two tries, of which its passive and active switches take one each before the
    // 0xDB: it is sent once.
    if (code == cl232::ProgramFromBuffer)
        rules.attempts = 1;
    exchange(request, rules, [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

void Cl232EmuLoader::command(const Words& words, std::function<void(const Words&)> onReply)
{
    command(static_cast<cl232::Command>(words.at(0)), cl232::requestUnit(words, cl232::kDefaultTargetAddress),
            std::move(onReply));
}

void Cl232EmuLoader::programThroughBuffer(BlockMap::const_iterator block)
{
    // The kernel's buffer is written while the emulator serial adapter leaves the device alone.
    sendParameter(modeMessage("passive"), [this, block] { writeBuffer(block); }, {kGoPassiveFailed});
}

void Cl232EmuLoader::writeBuffer(BlockMap::const_iterator block)
{
    const std::vector<std::uint8_t>& bytes = block->second;
    std::vector<unsigned short> words;
    words.reserve(bytes.size() / 2);
    unsigned short crc = 0;
    Crc16::init(crc);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    {
        words.push_back(static_cast<unsigned short>(bytes[i] << 8 | bytes[i + 1]));
        Crc16::update(bytes[i], crc);
        Crc16::update(bytes[i + 1], crc);
    }
    // Blocks are cut to the buffer's size in words, itself a 16-bit count.
    const auto count = static_cast<unsigned short>(words.size());
    if (mCancelRequested)
    {
        canceled();
        return;
    }
    if (!mEmulator || !mEmulator->writeMemory(mBufferAddress, words.data(), count))
    {
        // The link stays passive: the kernel's buffer holds an unknown part of the block.
        fail(kWriteFailed, true);
        return;
    }
    if (mCancelRequested)
    {
        canceled();
        return;
    }
    const std::uint32_t address = block->first;
    sendParameter(modeMessage("active"),
                  [this, block, address, count, crc]
                  {
                      command(cl232::bufferProgramRequest(address, count, crc),
                              [this, block, address](const Words& reply)
                              {
                                  if (const auto failure =
                                          cl232::checkMailboxProgram(cl232::ProgramFromBuffer, address, reply))
                                  {
                                      fail(*failure);
                                      return;
                                  }
                                  blockProgrammed(block);
                              });
                  },
                  {kGoPassiveFailed});
}
