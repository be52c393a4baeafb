// The frame of the steps: one command and its reply, the ping, and the unlock.
#include "loaders/loader/xbl_protocol/XblSequence.h"

#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <algorithm>
#include <array>

namespace
{

// Both the challenge and the response to it have this length, so a valid challenge reply is 2 + 8
// = 10 bytes long.
constexpr std::size_t kChallengeBytes = 8;
constexpr unsigned kKeyBytes = 16;

// Shared by the challenge, the probe and the key, so all three steps fail with the same texts.
const loader::Failures kSecurityFailures{{"Security access no response.", true}, {"Security access denied.", false}};

} // namespace

// The rules are copied, so the object passed in need not outlive the constructor.
XblSequence::XblSequence(std::string className, std::string logFormat, RunOptions options, const Rules& rules)
    : LoaderRun(std::move(className), std::move(logFormat), options), mRules(rules)
{
}

XblSequence::~XblSequence() = default;

unsigned char XblSequence::targetAddress() const
{
    // Only the low byte goes into a request: a configured 0x0101 addresses target 0x01.
    return static_cast<unsigned char>(parameters().targetAddress & 0xFF);
}

void XblSequence::sendCommand(const Unit& request, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                              std::function<void(const Words& reply)> onReply)
{
    // The command is the request's first word; the rest need not be copied to find it.
    std::uint16_t command = 0;
    // The high byte comes first, so the bytes 0x00 0x42 give command 0x0042. A lone byte counts as
    // the high one, and a null or empty request leaves the command at 0.
    if (request && !request->mData.empty())
        command = static_cast<std::uint16_t>(request->mData[0] << 8 | (request->mData.size() > 1 ? request->mData[1] : 0));
    transport().exchange(request,
                         {timeoutMs, attempts, failures, xbl::replyJudgeFor(command, {}, mRules.longSizeRefusalIsReply)},
                         [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

void XblSequence::sendCommand(Words words, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                              std::function<void(const Words& reply)> onReply)
{
    // Adds the target address to the words and then goes the same way as a ready-made unit.
    sendCommand(xbl::request(std::move(words), targetAddress()), timeoutMs, attempts, failures, std::move(onReply));
}

void XblSequence::ping(unsigned timeoutMs, unsigned attempts, std::function<void()> then)
{
    sendCommand({xbl::Ping}, timeoutMs, attempts, {{"No response to ping.", true}, {"No response.", true}},
                [this, then = std::move(then)](const Words& reply)
                {
                    // Only the first word is checked, so a longer reply that starts with the right
                    // code still passes.
                    if (reply.empty() || reply[0] != xbl::replyCode(xbl::Ping))
                    {
                        fail("Invalid ping response.");
                        return;
                    }
                    report(LoaderEvent::makeConnectionEstablished());
                    then();
                });
}

// The challenge takes precedence over the probe: with both set and a module that supports a
// challenge, no probe is sent. A module without that support falls back to the probe or to the
// direct key.
void XblSequence::unlock(bool challenge, bool probe, std::function<void()> then)
{
    // Checked before any step is chosen, because the challenge and key steps use the module
    // without testing it again.
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    if (challenge && mTargetAccess->supportsChallenge())
        sendChallengeRequest(std::move(then));
    else if (probe)
        securityProbe(std::move(then));
    else
        sendDirectKey(std::move(then));
}

// Calls the transport itself because sendCommand hands its callback 16-bit words, while the module
// takes the challenge as bytes.
void XblSequence::sendChallengeRequest(std::function<void()> then)
{
    // The challenge reply is read as bytes: 0x00, 0x42, then the challenge.
    transport().exchange(
        xbl::request({xbl::GetChallenge}, targetAddress()),
        {mRules.securityTimeoutMs, 1, kSecurityFailures, xbl::replyJudgeFor(xbl::GetChallenge, {}, mRules.longSizeRefusalIsReply)},
        [this, then = std::move(then)](const Unit& unit)
        {
            const std::vector<unsigned char> reply = unit->getData();
            // The exact length check also guarantees that the 8 bytes read from offset 2 below
            // exist.
            if (reply.size() != 2 + kChallengeBytes || reply[0] != 0x00 ||
                reply[1] != xbl::replyCode(xbl::GetChallenge))
            {
                fail("Invalid security access response.");
                return;
            }
            std::array<unsigned char, kChallengeBytes> response{};
            unsigned length = 0;
            mTargetAccess->getChallengeResponse(reply.data() + 2, kChallengeBytes, kChallengeBytes, response.data(),
                                                &length);
            // Built as bytes, so the command word is written out as 0x00 and the code. With the 8
            // response bytes the message is 10 bytes long.
            std::vector<unsigned char> message{0x00, xbl::SendKey};
            message.insert(message.end(), response.begin(), response.end());
            sendKey(std::move(message), then);
        });
}

// Reports the state of the security zones and then goes on to the direct key. The zones reported
// do not influence that: only a missing or malformed reply stops the unlock here.
void XblSequence::securityProbe(std::function<void()> then)
{
    const Parameters& params = parameters();
    // The probe covers the sectors to erase together with those the image can have erased: masks
    // 0x3 and 0xC are sent as 0xF.
    sendCommand(xbl::securityProbeRequest(params.otpSectorMask, params.sectorMask | params.imageErasableSectorMask),
                mRules.securityTimeoutMs, 1, kSecurityFailures,
                [this, then = std::move(then)](const Words& reply)
                {
                    if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::SecurityProbe))
                    {
                        fail("Invalid security probe response.");
                        return;
                    }
                    report(LoaderEvent::makeSecurityProbed(xbl::securityZoneTexts(reply[1])));
                    sendDirectKey(then);
                });
}

// Asks the module for a key without a challenge, hence the null pointer and the length of 0.
void XblSequence::sendDirectKey(std::function<void()> then)
{
    std::array<unsigned char, kKeyBytes> key{};
    // Passed in as the buffer's size and possibly changed by the module. If the module leaves it
    // alone, all 16 bytes are sent.
    unsigned length = kKeyBytes;
    const bool answered = mTargetAccess->getChallengeResponse(nullptr, 0, kKeyBytes, key.data(), &length);
    // Without this rule the unlock goes on with what the buffer holds, which is zeros if the
    // module wrote nothing, and the target decides.
    if (!answered && mRules.refusesMissingKey)
    {
        fail("Security access denied.");
        return;
    }
    // Keeps the copy below inside the array even if the module reports more: 20 becomes 16.
    length = std::min(length, kKeyBytes);
    std::vector<unsigned char> message{0x00, xbl::SendKey};
    message.insert(message.end(), key.begin(), key.begin() + length);
    // The message has its own copy by now, so clearing the local one does not change what is sent.
    key.fill(0);
    sendKey(std::move(message), std::move(then));
}

// Both the challenge response and the direct key end here. The message already starts with the
// command word, and it is sent once only.
void XblSequence::sendKey(std::vector<unsigned char> message, std::function<void()> then)
{
    // The key travels in the unit only; the loader writes no line of it.
    sendCommand(xbl::requestBytes(std::move(message), targetAddress()), mRules.securityTimeoutMs, 1, kSecurityFailures,
                [this, then = std::move(then)](const Words& reply)
                {
                    // The check yields a failure text, or nothing when the key was accepted.
                    // Access is reported and the next step started only in the latter case.
                    if (const auto failure = xbl::checkKeyReply(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    report(LoaderEvent::makeAccessAuthorized());
                    then();
                });
}
