/*
 * Polls the server's queue on one thread, passes each request to the script and puts any reply
 * back into the same transaction. The records and the stop flag are shared with the test under
 * mMutex, and mChanged announces each new record.
 */
#include "GdbScriptedAnswerer.h"

namespace
{
constexpr unsigned int kAnswerPollMs = 50;
}

// The thread is the last member declared, so everything run() uses exists before it starts.
GdbScriptedAnswerer::GdbScriptedAnswerer(GdbOverSocketServer& server, Script script)
    : mServer(server), mScript(std::move(script)), mThread([this] { run(); })
{
}

GdbScriptedAnswerer::~GdbScriptedAnswerer()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mThread.join();
}

std::vector<std::string> GdbScriptedAnswerer::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

bool GdbScriptedAnswerer::waitForEnds(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mEnds >= count; });
}

void GdbScriptedAnswerer::run()
{
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping)
                return;
        }
        boost::shared_ptr<GdbTransaction> transaction;
        if (!mServer.getPacket(transaction, kAnswerPollMs))
        {
            // getPacket returns at once on a closed server.
            if (!mServer.isOpen())
                std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerPollMs));
            continue;
        }
        // Runs outside the lock, so the script may call requests().
        const auto reply = transaction->request.empty() ? std::nullopt : mScript(transaction->request);
        {
            // Recorded before the reply is put, so a client that has its answer finds the request
            // already listed.
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.push_back(transaction->request);
            if (transaction->request.empty())
                ++mEnds;
        }
        mChanged.notify_all();
        if (reply)
        {
            transaction->reply = *reply;
            mServer.putPacket(transaction, 0);
        }
    }
}
