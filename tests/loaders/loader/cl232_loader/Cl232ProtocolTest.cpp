// The CL232 command set: request layouts, reply checks and the rules of each command.
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cl232;

namespace {

// A module that answers an empty challenge with `answer` (or refuses, leaving the length alone).
class StubAccess : public TargetAccess
{
public:
    // std::nullopt makes a module that refuses, while a value, even a short one, makes one that
    // answers; supportsChallenge() and getChallengeResponse() both derive from this one member, so
    // they can't contradict each other.
    explicit StubAccess(std::optional<Bytes> answer) : mAnswer(std::move(answer)) {}
    bool init(const char*) override { return true; }
    bool supportsChallenge() override { return !mAnswer; }
    bool getChallengeResponse(const unsigned char*, unsigned int, unsigned int capacity, unsigned char* response,
                              unsigned int* length) override
    {
        // Both checks come before the copy: the size check keeps memcpy inside the caller's
        // buffer, and a refusal returns with neither the buffer nor the length written.
        if (!mAnswer || mAnswer->size() > capacity)
            return false;
        std::memcpy(response, mAnswer->data(), mAnswer->size());
        *length = static_cast<unsigned>(mAnswer->size());
        return true;
    }
    void destroy() override {}

private:
    std::optional<Bytes> mAnswer;
};

} // namespace

TEST(Cl232Protocol, RequestLayouts)
{
    // The second word is a mask with the sector's bit set, 1 << 3 = 0x0008; sectors 0 and 15 cover
    // the lowest and highest bit of the word.
    EXPECT_EQ(eraseRequest(3), (Words{0x00D1, 0x0008}));
    EXPECT_EQ(eraseRequest(0), (Words{0x00D1, 0x0001}));
    EXPECT_EQ(eraseRequest(15), (Words{0x00D1, 0x8000}));
    // 115200 is 0x1C200, too wide for one word, so it goes out as two with the high word first.
    EXPECT_EQ(baudRateRequest(115200), (Words{0x00D9, 0x0001, 0xC200}));

    const std::vector<std::uint8_t> block{0x12, 0x34, 0x56, 0x78};
    // Data bytes are paired with the first byte high, 0x12 and 0x34 giving 0x1234. The address
    // needs more than 16 bits, which selects 0x00D5 and two address words, high word first.
    EXPECT_EQ(programRequest(0x10000, block), (Words{0x00D5, 0x0001, 0x0000, 0x1234, 0x5678}));
    EXPECT_EQ(programRequest(0x8000, block), (Words{0x00D2, 0x8000, 0x1234, 0x5678}));
    // The start address alone selects the command: this block begins at the last 16-bit address
    // and is still sent with the short form, although its four bytes run past that address.
    EXPECT_EQ(programRequest(0xFFFF, block)[0], 0x00D2);
    EXPECT_EQ(programCommand(0xFFFF), ProgramShort);
    EXPECT_EQ(programCommand(0x10000), ProgramLong);
}

TEST(Cl232Protocol, SecurityRequestCarriesWhatTheModuleLeaves)
{
    // Sixteen different bytes, 0xA0 to 0xAF, so that a swapped, lost or repeated byte shows up in
    // the comparison.
    Bytes key(16);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    StubAccess direct(key);
    // This request is built from bytes, not words: the command word is written out high byte first
    // and the key follows in its own order.
    Bytes expected{0x00, 0xD4};
    expected.insert(expected.end(), key.begin(), key.end());
    EXPECT_EQ(securityRequest(direct), expected);

    // A challenge module refuses without touching the length: sixteen zero bytes go out.
    StubAccess challenge(std::nullopt);
    Bytes zeros{0x00, 0xD4};
    // Two command bytes and sixteen zero bytes make 18; resize() fills the new places with zeros.
    zeros.resize(18, 0);
    EXPECT_EQ(securityRequest(challenge), zeros);

    // The length the module writes back decides how much is sent: four key bytes give a request of
    // six bytes, with no padding to sixteen.
    StubAccess shortKey(Bytes{1, 2, 3, 4});
    EXPECT_EQ(securityRequest(shortKey), (Bytes{0x00, 0xD4, 1, 2, 3, 4}));
}

TEST(Cl232Protocol, RulesOfEachCommand)
{
    // One row for each command. The texts are held as std::string, so the comparisons below look
    // at the characters and not at pointers.
    const struct
    {
        Command command;
        // The time-out belongs to one attempt: 40 pings of 250 ms add up to ten seconds, while an
        // erase may take 5000 ms in each of its two attempts.
        unsigned timeoutMs;
        unsigned attempts;
        std::string noReply;
        // Tells whether a missing reply counts as a link error; the baud rate change is the one
        // row where it does not.
        bool noReplyIsLink;
        std::string invalid;
    } cases[] = {
        {Ping, 250, 40, "No response to ping.", true, "Invalid ping response."},
        {ChangeBaudRate, 200, 1, "Baudrate change request failed.", false, "Invalid request baudrate change response."},
        {GetChipId, 200, 1, "No response to get chip ID.", true, "Invalid get chip ID response."},
        {SecurityAccess, 200, 1, "Security access no response.", true, "Invalid security access response."},
        {GetFlashApi, 200, 1, "No response to get flash API.", true, "Invalid get flash API response."},
        {EraseSector, 5000, 2, "No response to erase flash.", true, "Invalid erase flash response."},
        {ProgramShort, 1000, 2, "No response to program flash.", true, "Invalid program flash response."},
        {ProgramLong, 1000, 2, "No response to program flash.", true, "Invalid program flash response."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.noReply);
        const CommandRules& rules = rulesOf(c.command);
        EXPECT_EQ(rules.timeoutMs, c.timeoutMs);
        EXPECT_EQ(rules.attempts, c.attempts);
        EXPECT_EQ(rules.noReply, c.noReply);
        EXPECT_EQ(rules.noReplyIsLink, c.noReplyIsLink);
        EXPECT_EQ(rules.invalidReply, c.invalid);
    }
    // Other transport errors: the security command's is no link error, the baud change's neither.
    EXPECT_EQ(std::string(rulesOf(SecurityAccess).otherError), "Security access denied.");
    EXPECT_FALSE(rulesOf(SecurityAccess).otherErrorIsLink);
    EXPECT_EQ(std::string(rulesOf(ChangeBaudRate).otherError), "Baudrate change request failed.");
    EXPECT_FALSE(rulesOf(ChangeBaudRate).otherErrorIsLink);
    // The time-out text and the text for other transport errors are separate fields: for this
    // command the table has "No response to get chip ID." and this one is shorter.
    EXPECT_EQ(std::string(rulesOf(GetChipId).otherError), "No response.");
    EXPECT_TRUE(rulesOf(GetChipId).otherErrorIsLink);
}

TEST(Cl232Protocol, ReplyChecks)
{
    // A check returns an empty optional when it accepts the reply and the error text otherwise, so
    // "pass" is the absence of a message.
    const std::optional<std::string> pass;
    EXPECT_EQ(checkPing({0x00D0}), pass);
    // Only the first word of a ping reply is checked, so extra words are accepted; an empty reply
    // must still be rejected without reading that word.
    EXPECT_EQ(checkPing({0x00D0, 1, 2}), pass);
    EXPECT_EQ(checkPing({}), "Invalid ping response.");
    EXPECT_EQ(checkPing({0x00D1}), "Invalid ping response.");

    std::string id, revision;
    // A chip ID reply must have exactly three words, so two and four are both refused, as is a
    // reply of the right length with another command's code.
    EXPECT_EQ(checkChipId({0x00D6, 0x1234}, id, revision), "Invalid get chip ID response.");
    EXPECT_EQ(checkChipId({0x00D6, 0x1234, 5, 0}, id, revision), "Invalid get chip ID response.");
    EXPECT_EQ(checkChipId({0x00D7, 0x1234, 5}, id, revision), "Invalid get chip ID response.");
    EXPECT_EQ(checkChipId({0x00D6, 0x1234, 5}, id, revision), pass);
    // The ID is written in hexadecimal with a prefix and the revision in decimal, as the second
    // pair of values shows with 65535.
    EXPECT_EQ(id, "0x1234");
    EXPECT_EQ(revision, "5");
    EXPECT_EQ(checkChipId({0x00D6, 0xABCD, 65535}, id, revision), pass);
    EXPECT_EQ(id, "0xABCD");
    EXPECT_EQ(revision, "65535");

    std::string version;
    // The high byte is the major and the low byte the minor number, each in hexadecimal without
    // leading zeros: 0x0203 gives "2.3" and 0x0A10 gives "A.10", not "10.16".
    EXPECT_EQ(checkFlashApi({0x00D7, 0x0203}, version), pass);
    EXPECT_EQ(version, "2.3");
    EXPECT_EQ(checkFlashApi({0x00D7, 0x0A10}, version), pass);
    EXPECT_EQ(version, "A.10");
    EXPECT_EQ(checkFlashApi({0x00D7}, version), "Invalid get flash API response.");
    EXPECT_EQ(checkFlashApi({0x00D7, 1, 2}, version), "Invalid get flash API response.");

    std::uint32_t rate = 0;
    // The two words are joined high word first: 1 * 65536 + 49664 = 115200.
    EXPECT_EQ(checkBaudRate({0x00D9, 0x0001, 0xC200}, rate), pass);
    EXPECT_EQ(rate, 115200u);
    EXPECT_EQ(checkBaudRate({0x00D9, 0x0001}, rate), "Invalid request baudrate change response.");

    EXPECT_EQ(checkSecurity({0x00D4, 0}), pass);
    // A status other than zero in a well-formed reply means denial; a reply of the wrong length is
    // reported as invalid even when its status word is zero.
    EXPECT_EQ(checkSecurity({0x00D4, 7}), "Security access denied.");
    EXPECT_EQ(checkSecurity({0x00D4, 0, 0}), "Invalid security access response.");

    EXPECT_EQ(checkErase({0x00D1, 0}), pass);
    // The status goes into the message in decimal, unlike the addresses in the program messages.
    EXPECT_EQ(checkErase({0x00D1, 300}), "Flash erase error: 300");
    EXPECT_EQ(checkErase({0x00D1, 0, 0}), "Invalid erase flash response.");
}

TEST(Cl232Protocol, ProgramReplyChecks)
{
    const std::optional<std::string> pass;
    // A short program reply holds the command, the address of the block and a status. Words after
    // the status are tolerated, whereas an erase reply with an extra word is refused.
    EXPECT_EQ(checkProgram(ProgramShort, 0x8000, {0x00D2, 0x8000, 0}), pass);
    EXPECT_EQ(checkProgram(ProgramShort, 0x8000, {0x00D2, 0x8000, 0, 9}), pass);
    EXPECT_EQ(checkProgram(ProgramShort, 0x8000, {0x00D2, 0x8000, 0xFFFF}), "Flash program error at 0x8000: 65535");
    // The echoed address must match the block just sent, even with status 0; otherwise an answer
    // to another block would be taken for this one. The short form's message leaves out both
    // addresses.
    EXPECT_EQ(checkProgram(ProgramShort, 0x0020, {0x00D2, 0x0010, 0}), "Address out of sequence.");
    EXPECT_EQ(checkProgram(ProgramShort, 0x8000, {0x00D2, 0x8000}), "Invalid program flash response.");
    // The reply must carry the code of the command that was sent, so the long command's code does
    // not pass for a short request.
    EXPECT_EQ(checkProgram(ProgramShort, 0x8000, {0x00D5, 0x8000, 0}), "Invalid program flash response.");

    EXPECT_EQ(checkProgram(ProgramLong, 0x10000, {0x00D5, 0x0001, 0x0000, 0}), pass);
    // The words 0x0001 and 0x0010 join to 0x10010, which is not the expected 0x10020; the long
    // form names both in its message.
    EXPECT_EQ(checkProgram(ProgramLong, 0x10020, {0x00D5, 0x0001, 0x0010, 0}),
              "Address out of sequence (got response to 0x10010 instead of 0x10020).");
    EXPECT_EQ(checkProgram(ProgramLong, 0x10000, {0x00D5, 0x0001, 0x0000, 2}), "Flash program error at 0x10000: 2");
    // With two address words the status is the fourth word, so three words, enough for a short
    // reply, are too few here.
    EXPECT_EQ(checkProgram(ProgramLong, 0x10000, {0x00D5, 0x0001, 0x0000}), "Invalid program flash response.");
}
