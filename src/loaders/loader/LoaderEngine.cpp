/*
 * Shuts the engine down in a fixed order and keeps its communication log. The destructor cancels
 * and joins a run first, then stops the loader event loop, and only then releases loaders, port
 * and log file. Two mutexes are involved: one guards the port being opened, the other the log
 * streams.
 */
#include "loaders/loader/LoaderEngine.h"

#include "comm/adapters/SerialAdapter.h"

LoaderEngine::LoaderEngine() = default;

LoaderEngine::~LoaderEngine()
{
    // A run still under way would use the event loops and loaders released below.
    if (mEngineThread.joinable() && mEngineThread.get_id() != std::this_thread::get_id())
    {
        cancel();
        mEngineThread.join();
    }
    if (mLoaderThread.joinable() && mLoaderThread.get_id() != std::this_thread::get_id())
    {
        mLoaderWork.reset();
        mLoaderIo.stop();
        mLoaderThread.join();
    }
    // Loaders and their adapters hold objects of the loader event loop: they go before it.
    loaders.clear();
    {
        std::lock_guard<std::mutex> lock(mutex);
        openingPort.reset();
    }
    closeComLogFile();
    // Still joinable here only when the destructor runs on that very thread, which cannot join
    // itself; destroying a joinable std::thread would end the program.
    if (mEngineThread.joinable())
        mEngineThread.detach();
    if (mLoaderThread.joinable())
        mLoaderThread.detach();
    mLoaderWork.reset();
    mWork.reset();
}

void LoaderEngine::join()
{
    if (mEngineThread.joinable())
        mEngineThread.join();
}

// The lock is held during cancelOpen() so that the destructor cannot release the port meanwhile.
void LoaderEngine::cancelPortOpen()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (openingPort)
        openingPort->cancelOpen();
}

void LoaderEngine::log(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mComLogMutex);
    comLog.debugStream() << text;
}

void LoaderEngine::openComLogFile()
{
    std::lock_guard<std::mutex> lock(mComLogMutex);
    if (!comLog.mFileName.empty())
    {
        auto* file = new std::ofstream(comLog.mFileName, std::ios::out | std::ios::trunc);
        delete comLog.mOwnedFileStream;
        comLog.mOwnedFileStream = file;
        if (file->is_open())
            comLog.mDebugStream = file;
    }
    comLog.mStartTime = std::chrono::system_clock::now();
}

void LoaderEngine::closeComLogFile()
{
    std::lock_guard<std::mutex> lock(mComLogMutex);
    if (!comLog.mOwnedFileStream)
        return;
    // Output moves off the file stream before that stream is deleted.
    if (comLog.mDebugStream == comLog.mOwnedFileStream)
        comLog.mDebugStream = &comLog.mFileStream;
    delete comLog.mOwnedFileStream;
    comLog.mOwnedFileStream = nullptr;
}
