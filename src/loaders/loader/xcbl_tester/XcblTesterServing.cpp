// Serving: wait for a request, answer it as the device model says, wait again.
#include "loaders/loader/xcbl_tester/XcblTester.h"

#include <boost/format.hpp>

#include <iostream>

void XcblTester::waitForRequest()
{
    // Timeout 0: the tester may pause as long as it likes.
    waitForUnit(0,
                [this](const boost::system::error_code& code, const Unit& unit)
                {
                    // A failed or cancelled wait ends serving without a report.
                    if (code || !unit)
                        return;
                    handleRequest(unit->mData);
                });
}

void XcblTester::handleRequest(const Bytes& request)
{
    XcblDevice::Answer reply = mDevice.serve(request);
    if (!reply.notice.empty())
    {
        // Standard output may be a record stream (tvx-cli --print-progress): the line goes to standard error.
        std::cerr << reply.notice << std::endl;
    }
    switch (reply.kind)
    {
    case XcblDevice::Answer::Reply:
        answer(std::move(reply.reply), [this] { waitForRequest(); });
        return;
    case XcblDevice::Answer::NoReply:
        waitForRequest();
        return;
    case XcblDevice::Answer::PendingReply:
        answer({0x7F, request[0], 0x78},
               [this, final = std::move(reply.reply)]() mutable { answer(std::move(final), [this] { waitForRequest(); }); });
        return;
    case XcblDevice::Answer::EmptyRequest:
        fail("Zero length message received.", true);
        return;
    case XcblDevice::Answer::UnknownService:
        fail((boost::format("Unknown command: %1$#x") % unsigned{request[0]}).str());
        return;
    }
}

void XcblTester::answer(Bytes bytes, std::function<void()> next)
{
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, kAnswerTarget, kAnswerSource);
    unit->setData(std::move(bytes));
    send(unit,
         [this, next = std::move(next)](const boost::system::error_code& code, const Unit& confirmation)
         {
             if (isAborted(code))
                 return;
             if (!confirmedOk(code, confirmation))
             {
                 fail("Transmission error.", true);
                 return;
             }
             next();
         });
}
