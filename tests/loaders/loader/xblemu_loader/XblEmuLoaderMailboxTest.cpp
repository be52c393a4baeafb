// Whole jobs on the engine's stack for this loader (pass-through layer, RA frames, the emulator serial
// plug-in in its default stepped protocol) against an XBL kernel with a flash model behind the mailbox in
// the probe's RAM, with the chip's target script around the probe.
#include "XblEmuTestSupport.h"

#include "comm/adapters/SerialAdapterFactory.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "emu/EmuAdapterWithScript.h"
#include "emu/EmuScript.h"
#include "image/ImageFileTestUtil.h"
#include "loaders/loader/LoaderWiring.h"
#include "support/MailboxKernel.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace xblemu_mailbox_test {

using namespace xblemutest;
using emu_test::MailboxKernel;

// Runs whole jobs: MailboxJob joins a loader, its serial stack and a FlashKernel, and drives them
// on a second thread while the test's own thread waits, cancels and reads results. Commands pass
// from the loader through the stack into the kernel's mailbox, where answer() updates a model of
// the flash and returns the replies. Reports and log lines are gathered under the job's mutex, and
// the model has a mutex of its own. A test builds a job, starts it, waits for the final report and
// then compares model, command log and reports. The job's destructor ends the thread before it
// checks that probe calls neither overlapped nor strayed.
constexpr std::uint32_t kSendBlock = 0x9800;
constexpr std::uint32_t kReceiveBlock = 0x9C00;
constexpr std::uint32_t kProgramBuffer = 0x8000;
// Counted in words: 0x0100 words hold 512 bytes, so the 1200-byte block travels as 512, 512 and
// 176 bytes when the loader uses the buffer.
constexpr std::uint16_t kBufferWords = 0x0100;
// The script text in withScript() repeats this address as a literal, so the two must change
// together.
constexpr std::uint32_t kResetMark = 0x9000;
// An upper bound and not a delay: the waits that use it end as soon as their condition holds.
constexpr auto kGenerous = std::chrono::seconds(30);

// CRC-16/CCITT-FALSE, bit by bit, as the kernel checks a block from its buffer.
std::uint16_t kernelCrc(const Words& words)
{
    // The start value 0xFFFF is also the result for an empty list. Each word is fed high byte
    // first, so 0x0102 counts as the bytes 1, 2, the same order in which the image's bytes are
    // paired into words.
    std::uint16_t crc = 0xFFFF;
    for (const std::uint16_t word : words)
        for (const std::uint8_t byte : {std::uint8_t(word >> 8), std::uint8_t(word)})
        {
            crc ^= std::uint16_t(byte << 8);
            // The top bit is tested before the shift, and the cast drops what the shift pushes
            // past bit 15: 0x8000 becomes 0x10000, the XOR makes it 0x11021, and 0x1021 is kept.
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    return crc;
}

// The XBL kernel of a C2000 device behind the stepped mailbox: it checks the 16 key bytes, erases sectors
// of 0x1000 words from 0x80000 and programs blocks from its commands or from its RAM buffer, whose CRC it
// checks. A reset through the probe is counted. `inject` may replace the kernel's replies to a command.
class FlashKernel : public MailboxKernel
{
public:
    using Inject = std::function<std::optional<std::vector<Words>>(const Words& command)>;

    // The RAM buffer is opened for the probe in both modes. Only the size told to the loader
    // differs: a size of 0 makes it put the data inside its commands.
    explicit FlashKernel(bool buffered) : MailboxKernel(Protocol::Stepped, kSendBlock, kReceiveBlock)
    {
        addBuffer(kProgramBuffer, kBufferWords);
        allow(kResetMark, 1);
        mBufferWords = buffered ? kBufferWords : 0;
        setScript([this](const Words& command) { return answer(command); });
    }

    // The hook answers before the model does. An empty optional leaves the command to the model,
    // while an empty list inside the optional means that no reply is sent at all. It runs with
    // mModelMutex held, so it must not call flash(), erased() or setInject(), which would lock the
    // same mutex again.
    void setInject(Inject inject)
    {
        std::lock_guard<std::mutex> lock(mModelMutex);
        mInject = std::move(inject);
    }

    // Returns a copy made under the lock, so a test can compare it while probe calls may still be
    // changing the model.
    std::map<std::uint32_t, std::uint16_t> flash()
    {
        std::lock_guard<std::mutex> lock(mModelMutex);
        return mFlash;
    }
    std::vector<unsigned> erased()
    {
        std::lock_guard<std::mutex> lock(mModelMutex);
        return mErased;
    }
    int resets() const { return mResets.load(); }

    bool reset() override
    {
        ++mResets;
        return true;
    }

protected:
    void written(std::uint32_t address, unsigned short count) override
    {
        // Keeps a copy of what the probe writes into the program buffer, because command 0x25
        // programs from this copy. A shorter block leaves the tail of the one before: after 88
        // words, entries 88 to 255 are still old, which is why the command carries its own word
        // count.
        if (address >= kProgramBuffer && address < kProgramBuffer + kBufferWords)
        {
            std::lock_guard<std::mutex> lock(mModelMutex);
            for (unsigned short i = 0; i < count && address + i < kProgramBuffer + kBufferWords; ++i)
                mBuffer[address - kProgramBuffer + i] = word(address + i);
        }
        // The lock above has ended by now. answer() takes the same mutex, so a base class that ran
        // the script from this call would deadlock if it were still held.
        MailboxKernel::written(address, count);
    }

private:
    std::vector<Words> answer(const Words& command)
    {
        std::lock_guard<std::mutex> lock(mModelMutex);
        // An injected reply replaces the command's effect as well as its answer: nothing is
        // erased, programmed or unlocked.
        if (mInject)
            if (auto injected = mInject(command))
                return *injected;
        if (command.empty())
            return {};
        // High word first: {0x23, 0x0008, 0x0020} addresses word 0x80020. For commands whose words
        // 1 and 2 are no address the value is computed but not used.
        const std::uint32_t address = command.size() >= 3 ? std::uint32_t{command[1]} << 16 | command[2] : 0;
        // A reply's first word is the command's code plus 0x40, so 0x3E is answered by 0x7E and
        // 0x0003 by 0x43. The loader tells by this which command a reply belongs to.
        switch (command[0])
        {
        case 0x3E:
            return {{0x7E}};
        case 0x24:
            return {{0x64, std::uint16_t(kProgramBuffer >> 16), std::uint16_t(kProgramBuffer), mBufferWords}};
        case 0x05:
            return {{0x45, 0x0D}};
        case 0x0003:
        {
            // Builds the one accepted unlock command, the code and then the key bytes in pairs,
            // high byte first: 16 bytes give 8 words. The whole vector is compared, so a wrong
            // length is refused like a wrong value, and a later wrong key locks the kernel again.
            Words expected{0x0003};
            for (std::size_t i = 0; i < xbltest::kKey.size(); i += 2)
                expected.push_back(std::uint16_t(xbltest::kKey[i] << 8 | xbltest::kKey[i + 1]));
            mUnlocked = command == expected;
            return {{0x43, std::uint16_t(mUnlocked ? 0 : 1)}};
        }
        case 0x04:
            return {{0x44, 0x1234, 3}};
        case 0x20:
            return {{0x60, 0x0102}};
        case 0x21:
        {
            // Mask words come lowest first: word 1 holds sectors 0 to 15, word 2 holds 16 to 31.
            // {0x21, 4, 0} gives mask 4, hence sector 2, hence addresses 0x82000 up to but not
            // including 0x83000. An erased word is removed from the map and not set to a value, so
            // flash() lists programmed words only.
            std::uint64_t mask = 0;
            for (std::size_t i = 1; i < command.size(); ++i)
                mask |= std::uint64_t{command[i]} << (16 * (i - 1));
            for (unsigned sector = 0; sector < 64; ++sector)
                if (mask >> sector & 1)
                {
                    mErased.push_back(sector);
                    for (std::uint32_t at = 0x80000 + sector * 0x1000; at < 0x81000 + sector * 0x1000; ++at)
                        mFlash.erase(at);
                }
            // The status tells whether the kernel is unlocked, but the erase has been recorded
            // either way. The same holds for programming below, so the model shows what the loader
            // asked for even when it was refused.
            return {{0x61, std::uint16_t(mUnlocked ? 0 : 7)}};
        }
        case 0x23:
            // The data starts at word 3. A 32-byte block is 16 words and makes a command of 19.
            // The reply repeats the address words, by which the loader checks the order of its
            // blocks.
            for (std::size_t i = 3; i < command.size(); ++i)
                mFlash[address + std::uint32_t(i - 3)] = command[i];
            return {{0x63, command[1], command[2], std::uint16_t(mUnlocked ? 0 : 9)}};
        case 0x25:
        {
            // The command is code, two address words, word count and CRC. A count above the
            // announced size gets status 2, and since that size is 0 in the inline mode, a block
            // from the buffer is refused there.
            if (command.size() != 5 || command[3] > mBufferWords)
                return {{0x65, command.at(1), command.at(2), 2}};
            const Words data(mBuffer.begin(), mBuffer.begin() + command[3]);
            // The CRC covers only the counted words of the copy and is checked before the map
            // changes, so a block damaged on its way leaves the model as it was.
            if (kernelCrc(data) != command[4])
                return {{0x65, command[1], command[2], 3}};
            for (std::size_t i = 0; i < data.size(); ++i)
                mFlash[address + std::uint32_t(i)] = data[i];
            return {{0x65, command[1], command[2], std::uint16_t(mUnlocked ? 0 : 9)}};
        }
        default:
            return {};
        }
    }

    // Guards the hook, the buffer copy, the map, the list of erased sectors and the lock state,
    // which probe calls and the test's thread both reach. mBufferWords needs no guard because it
    // is set in the constructor only.
    std::mutex mModelMutex;
    Inject mInject;
    std::uint16_t mBufferWords = 0;
    Words mBuffer = Words(kBufferWords, 0);
    std::map<std::uint32_t, std::uint16_t> mFlash;
    std::vector<unsigned> mErased;
    bool mUnlocked = false;
    std::atomic<int> mResets{0};
};

// The chip's target script: its reset hook marks a word through the probe.
EmuAdapterHandle withScript(const boost::shared_ptr<FlashKernel>& kernel)
{
    // Script and wrapper get the same kernel, so the word written by the hook lands in the memory
    // that the test later reads with peek().
    auto script = EmuScript::instance();
    script->setAdapter(kernel);
    EXPECT_TRUE(script->load("return { onReset = function() emu.write_memory(0, 0x9000, { 0x5A5A }) end }"))
        << script->getLastError();
    return EmuAdapterHandle(new EmuAdapterWithScript(kernel, script));
}

// A word-wide image of two blocks whose bytes srec_cat made: 1200 at 0x80000 and 100 at 0x82000.
boost::shared_ptr<ProgData> srecImage()
{
    // The bytes come from an outside tool that must be installed, so the expected data owes
    // nothing to the loader. Addresses count words: 1200 bytes fill 0x80000 to 0x80257 and 100
    // bytes fill 0x82000 to 0x82031, which lie in sectors 0 and 2. The second pass overwrites the
    // file after the first one's bytes were copied.
    imagetest::TemporaryDirectory directory;
    auto image = boost::make_shared<ProgData>(false, 2);
    const struct
    {
        std::uint32_t address;
        const char* generator;
    } blocks[] = {{0x80000, "-generate 0 1200 -repeat-string 'XBL through the mailbox. '"},
                  {0x82000, "-generate 0 100 -repeat-data 1 2 3 4 5 250 251 252"}};
    for (const auto& block : blocks)
    {
        const auto file = directory / "block.bin";
        imagetest::run(std::string("srec_cat ") + block.generator + " -o " + imagetest::quoted(file) + " -binary");
        const std::string bytes = imagetest::readFile(file);
        EXPECT_TRUE(image->addSegment(int(block.address), std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    }
    return image;
}

// One job's loader on its own loader thread, with the kernel as the engine's emulator.
class MailboxJob
{
public:
    MailboxJob(bool buffered, bool scripted, boost::shared_ptr<ProgData> image, const std::string& global)
        : mKernel(boost::make_shared<FlashKernel>(buffered)), mHandle(scripted ? withScript(mKernel) : EmuAdapterHandle(mKernel))
    {
        // Long enough that a poll meanwhile would overlap.
        mKernel->setCallDuration(std::chrono::microseconds(200));
        EXPECT_TRUE(mLoader.setParameter("chip", chipJson()));
        // These are kSendBlock and kReceiveBlock in decimal, 0x9800 = 38912 and 0x9C00 = 39936.
        // Loader and kernel must agree on them or no command reaches the mailbox.
        EXPECT_TRUE(mLoader.setParameter("settings", R"({"settings":{"emubuf":[38912,39936]}})"));
        EXPECT_TRUE(mLoader.setParameter("global", R"({"global":{)" + global + "}}")) << mLoader.getMessage();
        EXPECT_TRUE(mLoader.setProgData(std::move(image))) << mLoader.getMessage();
        // The handle travels as text that names its address, so mHandle must neither move nor die
        // before the loader and the port. Both get the same handle, and so mailbox traffic, block
        // writes and the reset all reach one kernel.
        EXPECT_TRUE(mLoader.setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&mHandle)));

        mPort = SerialAdapterFactory::getInstance(SerialAdapter::EmuSerial,
                                                  R"({"adapter":")" + formatEmuAdapterHandle(&mHandle) + R"("})");
        EXPECT_TRUE(mPort && mPort->open());
        auto bridge = boost::make_shared<SerialBridge>(mIo);
        bridge->setAdapter(mPort);
        std::string error;
        std::unique_ptr<NetAdapter> stack = makeSerialStack(bridge, "RaPacket", "NoNet", error);
        EXPECT_TRUE(stack) << error;
        mLoader.setAdapter(stack);
    }

    ~MailboxJob()
    {
        // The cancel lets the loader thread run out of work; a stack that still held it would show here.
        mLoader.cancel();
        // Joining at once would hang if something kept the io_context busy. The wait gives it time
        // to run dry, a failed expectation names the problem, and stop() then lets the join
        // return. The port is closed and the counters are read only after the thread has ended. A
        // job that was never started skips the wait and the join.
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (mThread.joinable() && !mIoDone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(!mThread.joinable() || mIoDone) << "the loader thread did not run out of work";
        mIo.stop();
        if (mThread.joinable())
            mThread.join();
        if (mPort)
            mPort->close();
        EXPECT_EQ(mKernel->overlaps(), 0) << "two probe calls overlapped";
        EXPECT_EQ(mKernel->violations(), 0) << "a probe call reached outside the mailbox and the buffers";
    }

    void start(int loaderLevel, int packetLevel)
    {
        mLoader.setLogHandler(
            [this](std::string line) {
                std::lock_guard<std::mutex> lock(mMutex);
                mLogLines.push_back(std::move(line));
            },
            loaderLevel, loaderLevel, packetLevel);
        mLoader.start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back({int(state), progress, event->type, event->data});
            mChanged.notify_all();
        });
        // The thread starts last because io_context::run() returns as soon as it finds no work, so
        // the loader must have queued its first step before. mIoDone is set once run() has
        // returned, after which no handler can add a report.
        mThread = std::thread([this] {
            mIo.run();
            mIoDone = true;
        });
    }

    bool waitForFinalReport()
    {
        // The condition is tested before the first sleep, so a final report that came earlier is
        // not missed. The result is false when the time runs out.
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kGenerous, [this] { return finalReportsLocked() > 0; });
    }

    void cancel() { mLoader.cancel(); }

    std::vector<Report> reports()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }
    int finalReports()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return finalReportsLocked();
    }
    std::vector<std::string> logLines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLogLines;
    }
    // Stops the loader thread; no report may come after.
    void stop()
    {
        // Neither stops the io_context nor joins; it waits until the thread has run out of work by
        // itself. If the time runs out it returns silently, and the destructor reports the
        // failure.
        mLoader.cancel();
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (!mIoDone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    FlashKernel& kernel() { return *mKernel; }

private:
    int finalReportsLocked() const
    {
        // The caller must hold mMutex. The wait's condition uses this and not finalReports(),
        // which would lock the mutex a second time. Every state but Running counts as final:
        // completed, failed or canceled.
        int count = 0;
        for (const auto& report : mReports)
            count += report.state != Loader::Running;
        return count;
    }

    // The order of these members matters: the handle is built from the kernel, and port and
    // loader, declared after both, are destroyed before them.
    boost::shared_ptr<FlashKernel> mKernel;
    EmuAdapterHandle mHandle;
    boost::asio::io_context mIo;
    boost::shared_ptr<SerialAdapter> mPort;
    XblEmuLoader mLoader;
    std::thread mThread;
    std::atomic<bool> mIoDone{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Report> mReports;
    std::vector<std::string> mLogLines;
};

class XblEmuLoaderMailbox : public testing::TestWithParam<bool>
{
};

TEST_P(XblEmuLoaderMailbox, TheFlashModelEqualsTheImage)
{
    const bool buffered = GetParam();
    const auto image = srecImage();
    ASSERT_TRUE(image);
    // Sectors 0 and 2: the image's.
    MailboxJob job(buffered, true, image, directAccess() + R"(,"sector_mask":[[true,false,true]])");
    job.start(3, 0);
    ASSERT_TRUE(job.waitForFinalReport());
    const auto reports = job.reports();
    ASSERT_EQ(reports.back(), expected(0, 1, LoaderEvent::makeApplicationLaunched())) << reports.back();

    // The reader gives a segment per record: the runs of touching ones are the image's two blocks.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> runs;
    for (const auto& [address, bytes] : image->mSegments)
    {
        // Addresses count words and sizes count bytes, hence the half: 32 bytes at 0x80000 are
        // touched by a segment at 0x80010. Segments must come in rising address order for the
        // merge to work.
        if (!runs.empty() && runs.back().first + runs.back().second.size() / 2 == address)
            runs.back().second.insert(runs.back().second.end(), bytes.begin(), bytes.end());
        else
            runs.emplace_back(address, bytes);
    }
    ASSERT_EQ(runs.size(), 2u);
    std::map<std::uint32_t, std::uint16_t> expectedFlash;
    std::vector<std::vector<std::uint8_t>> bufferBlocks;
    for (const auto& [address, bytes] : runs)
    {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            expectedFlash[address + std::uint32_t(i / 2)] = std::uint16_t(bytes[i] << 8 | bytes[i + 1]);
        // Cutting starts anew for each run, so no block spans the gap between them: 512, 512 and
        // 176 bytes from the first and 100 from the second make four blocks.
        for (std::size_t at = 0; at < bytes.size(); at += 2 * kBufferWords)
            bufferBlocks.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 2 * kBufferWords));
    }
    EXPECT_EQ(job.kernel().flash(), expectedFlash);
    EXPECT_EQ(job.kernel().erased(), (std::vector<unsigned>{0, 2}));

    std::vector<Words> programs;
    for (const auto& command : job.kernel().commands())
        if (!command.empty() && (command[0] == 0x23 || command[0] == 0x25))
            programs.push_back(command);
    if (buffered)
    {
        // 512-byte blocks, their CRCs as python computes them.
        const auto crcs = imagetest::pythonCrcs(bufferBlocks);
        ASSERT_EQ(programs.size(), bufferBlocks.size());
        for (std::size_t b = 0; b < programs.size(); ++b)
        {
            EXPECT_EQ(programs[b].at(0), 0x25);
            EXPECT_EQ(programs[b].at(3), bufferBlocks[b].size() / 2);
            EXPECT_EQ(programs[b].at(4), crcs.at(b));
        }
    }
    else
    {
        // 32-byte blocks inside the commands: 1200 / 32 rounded up, and 100 / 32 rounded up.
        ASSERT_EQ(programs.size(), 38u + 4u);
        for (const auto& program : programs)
            EXPECT_EQ(program.at(0), 0x23);
    }

    // The events in their order, a progress report per block.
    std::vector<int> types;
    // Equal neighbours are folded into one entry, so the many program reports count once while any
    // event out of order still shows.
    for (const auto& report : reports)
        if (types.empty() || types.back() != report.type)
            types.push_back(report.type);
    EXPECT_EQ(types, (std::vector<int>{LoaderEvent::makeConnectionEstablished()->type,
                                       LoaderEvent::makeSecurityProbed({})->type,
                                       LoaderEvent::makeAccessAuthorized()->type,
                                       LoaderEvent::makeTargetIdentified("", "")->type,
                                       LoaderEvent::makeFlashApiIdentified("")->type,
                                       LoaderEvent::makeSomeFlashErased({})->type,
                                       LoaderEvent::makeFlashEraseCompleted()->type,
                                       LoaderEvent::makeSomeMemoryProgrammed(0, 0)->type,
                                       LoaderEvent::makeMemoryProgrammingCompleted()->type,
                                       LoaderEvent::makeApplicationLaunched()->type}));
    EXPECT_EQ(reports.at(1), expected(1, 0, LoaderEvent::makeSecurityProbed({"unconfigured sectors", "Z1 PWDLOCK"})));
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const Report& r) { return r.type == LoaderEvent::makeSomeMemoryProgrammed(0, 0)->type; }),
              long(programs.size()));

    // The target script reset the device once, after the last command.
    EXPECT_EQ(job.kernel().resets(), 1);
    EXPECT_EQ(job.kernel().peek(kResetMark), 0x5A5A);

    // Loader and network lines never hold the key.
    const auto lines = job.logLines();
    // Without this check a job that logged nothing would pass the loop below unexamined.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line.find("-54-65-76-87"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(InlineAndBuffered, XblEmuLoaderMailbox, testing::Values(false, true));

// A packet-level log, when asked for, is the one place the key's frame shows: the check above can see it.
TEST(XblEmuLoaderMailboxLog, OnlyThePacketLevelRecordsTheKeyFrame)
{
    MailboxJob job(false, false, xbltest::image(16), R"("sector_mask":[[true]],)" + directAccess());
    job.start(0, 3);
    ASSERT_TRUE(job.waitForFinalReport());
    EXPECT_EQ(job.reports().back().state, Loader::Completed);
    const auto lines = job.logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("-54-65-76-87") != std::string::npos; }));
    // Without a target script the device is not reset.
    EXPECT_EQ(job.kernel().resets(), 0);
}

TEST(XblEmuLoaderMailboxLock, AWrongKeyIsRefusedByTheKernel)
{
    // The key has the right length and wrong values, so it gets as far as the kernel and is
    // refused there with status 1.
    MailboxJob job(false, false, xbltest::image(16),
                   accessJsonFor("DirectTargetAccess", "{\"key\":[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16") +
                                                           "]}"));
    job.start(0, 0);
    ASSERT_TRUE(job.waitForFinalReport());
    EXPECT_EQ(job.reports().back(), expected(3, 0, LoaderEvent::makeErrorOccurred("Security access denied.")));
    // The model stores program commands even while locked, so an empty map means that none was
    // sent.
    EXPECT_TRUE(job.kernel().flash().empty());
}

// Replies drawn at random, and a cancel from the test's thread at a random time: each job ends with
// exactly one final report and nothing after it.
TEST(XblEmuLoaderMailboxRobustness, RandomRepliesAndCancelsFromAnotherThread)
{
    std::mt19937 random(811);
    int canceled = 0;
    for (int round = 0; round < 24; ++round)
    {
        SCOPED_TRACE(round);
        // The two remainders combine to every pairing of buffer and script, each four times in 24
        // rounds.
        MailboxJob job(round % 2 == 0, round % 3 == 0, xbltest::image(200),
                       directAccess() + R"(,"sector_mask":[[true]])");
        // The hook gets a generator of its own, copied into the lambda, because it runs during the
        // job while this thread goes on drawing from `random` for the sleep.
        std::mt19937 draws(random());
        const unsigned odds = 3 + round % 5;
        job.kernel().setInject([draws, odds](const Words& command) mutable -> std::optional<std::vector<Words>> {
            if (draws() % odds != 0)
                return std::nullopt;
            std::vector<Words> replies;
            // Zero to two replies; zero is an empty list and so a silent kernel, unlike the empty
            // optional above, which lets the model answer.
            const unsigned count = draws() % 3;
            for (unsigned r = 0; r < count; ++r)
            {
                Words words;
                const unsigned length = draws() % 7;
                for (unsigned i = 0; i < length; ++i)
                    words.push_back(static_cast<std::uint16_t>(draws()));
                if (!words.empty())
                {
                    // The first word is drawn from four kinds, so that many replies get past the
                    // loader's first check: for command 0x21 these are 0x7F, 0x21, the fitting
                    // 0x61 or a random word.
                    const std::uint16_t code = command.empty() ? 0 : command[0];
                    const std::uint16_t heads[] = {0x7F, code, std::uint16_t(code + 0x40), words[0]};
                    words[0] = heads[draws() % 4];
                }
                replies.push_back(words);
            }
            return replies;
        });
        job.start(1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        job.cancel();
        ASSERT_TRUE(job.waitForFinalReport());
        // Counting waits until the loader thread is out of work; a second final report that came
        // late would otherwise be missed.
        job.stop();
        const auto reports = job.reports();
        EXPECT_EQ(job.finalReports(), 1);
        EXPECT_NE(reports.back().state, Loader::Running);
        canceled += reports.back().state == Loader::Canceled;
    }
    // The sleeps are 0 to 119 ms, so some jobs end before their cancel. At least one must have
    // been caught while running, or the rounds would say nothing about canceling.
    EXPECT_GT(canceled, 0);
}

} // namespace xblemu_mailbox_test
