// The link steps: adapter set-up, wake-up pings, ping, unlock and identification.
#include "loaders/loader/modbus_loader/ModbusLoader.h"

#include "loaders/loader/modbus_loader/ModbusXblPdu.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>

namespace {

constexpr unsigned kRtuBreakTimeoutMs = 10;
// Limits run mode 0 only.
constexpr unsigned kWakeUpPings = 10;
constexpr unsigned kSecurityTimeoutMs = 200;
constexpr unsigned kIdentifyTimeoutMs = 200;
// The length of both the challenge and the key computed from it.
constexpr std::size_t kChallengeBytes = 8;

} // namespace

// Gives the adapter the same function code that the PDUs will carry, before the first of them is
// sent. Each parameter goes out from the success handler of the one before, so a refusal stops the
// chain, and the failure text quotes the refused message.
void ModbusLoader::stepParameters()
{
    const std::string functionCode = xbl::parameterJson("function_code", mFunctionCode);
    sendParameter(functionCode,
                  [this]
                  {
                      const std::string rtuBreak = xbl::parameterJson("rtu_break_timeout_ms", kRtuBreakTimeoutMs);
                      sendParameter(rtuBreak, [this] { stepBaudRate(); }, {"Unable to set parameter: " + rtuBreak});
                  },
                  {"Unable to set parameter: " + functionCode});
}

void ModbusLoader::stepBaudRate()
{
    // Guards the access to element 0 below. Only the first rate of the list is used.
    if (mBaudRates.empty())
    {
        fail("Unable to set baudrate.");
        return;
    }
    sendParameter(xbl::parameterJson("baudrate", mBaudRates[0]), [this] { stepWakeUp(0); },
                  {"Unable to set baudrate."});
}

// Sends one ping and schedules the next from its handler. It goes to the broadcast address, so the
// PDU itself names the wanted device. `sent` doubles as the ping's counter byte, which wraps to 0
// after 255 in a long run.
void ModbusLoader::stepWakeUp(unsigned sent)
{
    auto ping = requestUnit(modbus_xbl::wakeUpPdu(mFunctionCode, targetAddress(), static_cast<std::uint8_t>(sent)),
                            modbus_xbl::kBroadcastAddress);
    send(ping,
         [this, sent](const boost::system::error_code& code, const Unit& confirmation)
         {
             if (isAborted(code))
                 return;
             if (code)
             {
                 fail("Unexpected error: " + std::string(code.category().name()) + ":" + std::to_string(code.value()));
                 return;
             }
             // A ping that could not be transmitted does not end the job; the following ones may
             // still get through.
             if (!confirmation || confirmation->mResult != NetDataUnit::Ok)
                 report(LoaderEvent::makeInfo("Transmit error."));
             // `sent` does not include the ping just handled, so 9 here means the tenth has gone
             // out.
             if (mRunMode == 0 && sent + 1 >= kWakeUpPings)
             {
                 // Spreads the ping window over attempts that each wait one spacing: 10000 / 250
                 // gives 40. A spacing longer than the window would divide to 0, so the minimum of
                 // 1 keeps one attempt.
                 stepPing(std::max(1u, mPingWindowMs / mPingSpacingMs));
                 return;
             }
             after(std::chrono::milliseconds(mPingSpacingMs), [this, sent] { stepWakeUp(sent + 1); });
         });
}

// The first exchange that expects an answer. It is the one step with several attempts, since the
// device may still be waking up.
void ModbusLoader::stepPing(unsigned attempts)
{
    exchange(modbus_xbl::requestPdu(mFunctionCode, Words{xbl::Ping}), mPingSpacingMs, attempts,
             {"No response to ping.", true, "No response.", true},
             [this](const Words& reply, const Bytes&)
             {
                 if (reply.empty() || reply[0] != xbl::replyCode(xbl::Ping))
                 {
                     fail("Invalid ping response.");
                     return;
                 }
                 report(LoaderEvent::makeConnectionEstablished());
                 stepSecurity();
             });
}

void ModbusLoader::stepSecurity()
{
    // Checked before anything is sent: without a challenge-capable target access no key could be
    // computed.
    if (!mTargetAccess || !mTargetAccess->supportsChallenge())
    {
        fail("Invalid target access configured.");
        return;
    }
    const Failures texts{"Security access no response.", true, "Security access denied.", false};
    // The challenge is a byte string, so this handler uses the byte form of the reply. It must be
    // exactly 10 bytes long: the leading 0, the reply code and 8 challenge bytes.
    exchange(modbus_xbl::requestPdu(mFunctionCode, Words{xbl::GetChallenge}), kSecurityTimeoutMs, 1, texts,
             [this](const Words&, const Bytes& reply)
             {
                 // 0x00, 0x42, then the challenge.
                 if (reply.size() != 2 + kChallengeBytes || reply[1] != xbl::replyCode(xbl::GetChallenge))
                 {
                     fail("Invalid security access response.");
                     return;
                 }
                 sendKey(Bytes(reply.begin() + 2, reply.end()));
             });
}

// Has the target access compute the key from the challenge and sends it. The steps that identify,
// erase and program follow only from an accepted reply.
void ModbusLoader::sendKey(const Bytes& challenge)
{
    // Zero-filled, and sent at its full 8 bytes whatever `length` reports.
    std::array<unsigned char, kChallengeBytes> response{};
    unsigned length = 0;
    mTargetAccess->getChallengeResponse(challenge.data(), kChallengeBytes, kChallengeBytes, response.data(), &length);
    // The key message is never written to the loader's own log.
    Bytes message{0x00, xbl::SendKey};
    // The message is now 2 + 8 = 10 bytes; requestPdu drops the leading 0x00, so the PDU announces
    // 9.
    message.insert(message.end(), response.begin(), response.end());
    const Failures texts{"Security access no response.", true, "Security access denied.", false};
    exchange(modbus_xbl::requestPdu(mFunctionCode, message), kSecurityTimeoutMs, 1, texts,
             [this](const Words& reply, const Bytes&)
             {
                 if (const auto failure = xbl::checkKeyReply(reply))
                 {
                     fail(*failure);
                     return;
                 }
                 report(LoaderEvent::makeAccessAuthorized());
                 stepChipId();
             });
}

// Accepts two reply forms. Three words hold the code, the ID and the revision in 16 bits each;
// seven words carry a status in word 2 and then the ID and the revision as 32-bit values.
void ModbusLoader::stepChipId()
{
    exchange({xbl::GetChipId}, kIdentifyTimeoutMs, {"No response to get chip ID.", true, "No response.", true},
             [this](const Words& reply)
             {
                 if ((reply.size() != 3 && reply.size() != 7) || reply[0] != xbl::replyCode(xbl::GetChipId))
                 {
                     fail("Invalid get chip ID response.");
                     return;
                 }
                 // The length test matters: in the three-word form word 2 is the revision, which
                 // may well be nonzero. The identification is not reported in this case.
                 if (reply.size() == 7 && reply[2] != 0)
                 {
                     // A warning: the job goes on, and the engine ends a run on an error event.
                     report(LoaderEvent::makeInfo("Unsupported chip revision."));
                     stepFlashApi();
                     return;
                 }
                 std::uint32_t id = reply[1];
                 std::uint32_t revision = reply[2];
                 if (reply.size() == 7)
                 {
                     // High word first: 0x0001 and 0x2345 give the ID 0x12345.
                     id = std::uint32_t{reply[3]} << 16 | reply[4];
                     revision = std::uint32_t{reply[5]} << 16 | reply[6];
                 }
                 // All zeros identify nothing, so no target is reported, but the job continues.
                 if (id == 0 && revision == 0)
                     report(LoaderEvent::makeNoEvent());
                 else
                     report(LoaderEvent::makeTargetIdentified((boost::format("0x%X") % id).str(),
                                                              std::to_string(revision)));
                 stepFlashApi();
             });
}

void ModbusLoader::stepFlashApi()
{
    exchange({xbl::GetFlashApi}, kIdentifyTimeoutMs, {"No response to get flash API.", true, "No response.", true},
             [this](const Words& reply)
             {
                 if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::GetFlashApi))
                 {
                     fail("Invalid get flash API response.");
                     return;
                 }
                 // The high byte stands before the dot and the low byte after it, both in
                 // hexadecimal: 0x0210 is shown as 2.10.
                 report(LoaderEvent::makeFlashApiIdentified(
                     (boost::format("%X.%X") % (reply[1] >> 8) % (reply[1] & 0xFF)).str()));
                 // Bit 0 of the mask is sector 0, so the erase starts counting there.
                 stepErase(mSectorMask, 0);
             });
}
