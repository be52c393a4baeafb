// The UDS target simulator's dispatch: a run of arbitrary requests, in whatever state the ones before left
// the device. Each request is copied into a buffer of its own size, so a read past it is caught. Every
// request gets at most one answer (two for the erase routine's pending one), shaped as a UDS response to
// its own service, or ends serving as documented; after an end the device starts afresh.
#include "FuzzInput.h"
#include "loaders/loader/xcbl_tester/XcblDevice.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = XcblDevice::Bytes;

// A positive response to `service`, or its negative response of three bytes.
bool answersService(const Bytes& answer, std::uint8_t service)
{
    if (answer.empty())
        return false;
    if (answer[0] == 0x7F)
        return answer.size() == 3 && answer[1] == service;
    return answer[0] == static_cast<std::uint8_t>(service + 0x40);
}

void check(const Bytes& request, const XcblDevice::Answer& answer)
{
    using Answer = XcblDevice::Answer;
    switch (answer.kind)
    {
    case Answer::Reply:
        if (!answersService(answer.reply, request[0]))
            std::abort();
        break;
    case Answer::NoReply:
        // Only a session change with its answer suppressed.
        if (request.size() < 2 || request[0] != 0x10 || (request[1] & 0x80) == 0)
            std::abort();
        break;
    case Answer::PendingReply:
        if (request[0] != 0x31 || answer.reply.size() != 5 || answer.reply[0] != 0x71)
            std::abort();
        break;
    case Answer::EmptyRequest:
        if (!request.empty())
            std::abort();
        break;
    case Answer::UnknownService:
        break;
    }
    // The operator's line comes only with an accepted download.
    if (!answer.notice.empty() && (request[0] != 0x34 || answer.reply != Bytes{0x74, 0x20, 0x04, 0x00}))
        std::abort();
}

} // namespace

// Input: byte 0 is every byte of the device's key (none when 0); then requests, each a length byte and that
// many bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    XcblDevice device;
    const std::uint8_t keyByte = input.byte();
    if (keyByte != 0)
    {
        XcblDevice::Key key;
        key.fill(keyByte);
        device.setExpectedKey(key);
    }
    device.reset();
    while (!input.empty())
    {
        const std::vector<unsigned char> taken = input.bytes(input.byte());
        // Exactly the request's size: a read past it is a heap overflow.
        Bytes request(taken.begin(), taken.end());
        request.shrink_to_fit();
        const XcblDevice::Answer answer = device.serve(request);
        check(request, answer);
        if (answer.kind == XcblDevice::Answer::EmptyRequest || answer.kind == XcblDevice::Answer::UnknownService)
            device.reset();
    }
    return 0;
}
