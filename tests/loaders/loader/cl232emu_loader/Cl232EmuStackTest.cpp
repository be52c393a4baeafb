// Whole jobs of the CL232 loader plug-in through the stack a debug-probe job gets: the pass-through layer,
// the RA packet adapter, the serial bridge and the emulator serial plug-in on the stepped mailboxes of a
// device that runs the CL232 kernel, all on an owner io_context of its own as the engine's loader thread.
#include "Cl232MailboxKernel.h"
#include "comm/adapters/SerialAdapterFactory.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderFactory.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace cl232emu_stack
{
namespace
{

// [T, R] as "emubuf" gives them: the buffer message reads {"param":"buffer", "value":[32768,256]}.
constexpr std::uint32_t kToTarget = 32768;
// Both mailboxes take 48 words, so this one covers 256 to 303 and the one at kToTarget 32768 to
// 32815. Neither may overlap the program buffer, because the simulated memory is one map.
constexpr std::uint32_t kToHost = 256;
constexpr std::uint32_t kProgramBuffer = 0x3F8000;

// Holds copies of the event's type and data, so a report stays readable after the loader has
// released the event.
struct Report
{
    Loader::LoaderState state;
    double progress;
    int type;
    std::string data;
};

class Cl232EmuStack
{
public:
    // Checks here use EXPECT, since a fatal gtest assertion cannot stand in a constructor. The
    // test therefore has to check loader for null before using it.
    explicit Cl232EmuStack(std::uint16_t bufferWords)
        : mHandle(new Cl232MailboxKernel(kToTarget, kToHost, kProgramBuffer, bufferWords)),
          kernel(static_cast<Cl232MailboxKernel*>(mHandle.get())), mWork(boost::asio::make_work_guard(mOwner)),
          mThread([this] { mOwner.run(); }), mBridge(boost::make_shared<SerialBridge>(mOwner))
    {
        // The plug-in receives the address of mHandle as text, so mHandle must stay where it is
        // for as long as the port is in use.
        mPort = SerialAdapterFactory::getInstance(SerialAdapter::EmuSerial,
                                                  R"({"adapter":")" + formatEmuAdapterHandle(&mHandle) + R"("})");
        EXPECT_TRUE(mPort && mPort->open());
        std::promise<void> attached;
        // The bridge gets its port on the owner thread. The wait is needed because the lambda
        // refers to the local promise, and it also ensures the port is attached before the loader
        // is built on top of it.
        boost::asio::post(mOwner, [&] { mBridge->setAdapter(mPort), attached.set_value(); });
        attached.get_future().wait();
        loader = createLoader("Cl232EmuLoader");
        if (!loader)
            return;
        std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(boost::make_shared<RaPacketAdapter>(mBridge));
        loader->setAdapter(net);
        EXPECT_TRUE(loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&mHandle)));
    }

    // The loader's adapter and the port belong to the owner io_context: they go before it.
    ~Cl232EmuStack()
    {
        // The order matters: cancel lets a running job end, dropping the work guard lets run()
        // return once the queue is empty, and after the join no owner handler can still touch the
        // loader or the bridge.
        if (loader)
            loader->cancel();
        mWork.reset();
        mThread.join();
        loader.reset();
        mBridge.reset();
        if (mPort)
            mPort->close();
    }

    // The final report, or a Running one when none came in time.
    Report run()
    {
        // Shared with the callback, because after a timeout this method returns while the loader
        // may still hold the callback and report later.
        auto finalReport = std::make_shared<std::promise<Report>>();
        loader->start(
            [this, finalReport](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event)
            {
                std::lock_guard<std::mutex> lock(mMutex);
                reports.push_back({state, progress, event->type, event->data});
                // Running reports are not counted. The promise is set for the first final report
                // alone, as a second set_value would throw, while further finals still raise the
                // count for finals(). Since the count is never reset, a stack serves one run.
                if (state != Loader::Running && ++mFinals == 1)
                    finalReport->set_value(reports.back());
            });
        auto future = finalReport->get_future();
        // A hung job ends here with state Running and type -1, so the test fails on its
        // expectations and does not block for ever.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {Loader::Running, 0.0, -1, "no final report"};
        return future.get();
    }

    // Copies under the lock, because the callback may append from another thread while the test
    // reads.
    std::vector<Report> reportsSoFar()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return reports;
    }

    int finals()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFinals;
    }

private:
    // Declared first: kernel is initialised from it, and members are destroyed in reverse order,
    // so the handle outlives the bridge and the port.
    EmuAdapterHandle mHandle;

public:
    Cl232MailboxKernel* kernel;
    boost::shared_ptr<Loader> loader;
    std::vector<Report> reports;

private:
    // The next three keep this order. The thread enters run() as soon as it is constructed, so the
    // context must exist by then, and the guard must too, or run() would return at once for lack
    // of work.
    boost::asio::io_context mOwner;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::thread mThread;
    boost::shared_ptr<SerialBridge> mBridge;
    boost::shared_ptr<SerialAdapter> mPort;
    // Guards reports and mFinals, which the callback changes.
    std::mutex mMutex;
    int mFinals = 0;
};

// Wraps the chip file in a "chip" object. If the file cannot be opened the result is {"chip":},
// which is not valid JSON.
std::string chipParameter()
{
    std::ifstream file(std::string(TVX_TEST_DATA_DIR) + "/cl232emu/chip-c28x-tagged-sectors.json");
    std::stringstream text;
    text << file.rdbuf();
    return R"({"chip":)" + text.str() + "}";
}

// The key has 16 bytes, which makes the 0xD4 request nine words with its code. The mask selects
// the first and third sectors, seen later as erase bits 0x0001 and 0x0004.
const char* const kGlobal =
    R"({"global":{"target_access":{"module":"DirectTargetAccess","params":{"key":[16,33,50,67,84,101,118,135,)"
    R"(152,169,186,203,220,237,254,15]}},"sector_mask":[[true,false,true]]}})";

// 700 words at 0x80000 and 40 at 0x84000: several blocks either way, a short last one.
boost::shared_ptr<ProgData> image(std::map<std::uint32_t, std::uint16_t>& words)
{
    auto data = boost::make_shared<ProgData>(false, 2);
    for (const auto& [start, count] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x80000, 700}, {0x84000, 40}})
    {
        std::vector<std::uint16_t> values;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            // The product wraps at 32 bits and the cast keeps the low 16 bits after the shift.
            // From 0x80000 the words run 0x0000, 0x13C6, 0x278D, so neighbours differ and a
            // shifted or swapped word shows up.
            values.push_back(static_cast<std::uint16_t>((start + i) * 0x9E37 >> 3));
            words[start + i] = values.back();
        }
        EXPECT_TRUE(data->addSegment(start, values));
    }
    return data;
}

// The parameter is the size of the program buffer in words; 0 stands for a kernel that offers
// none.
class Cl232EmuStackRun : public testing::TestWithParam<std::uint16_t>
{
};

TEST_P(Cl232EmuStackRun, BlJobProgramsTheImageThroughTheMailbox)
{
    Cl232EmuStack stack(GetParam());
    ASSERT_TRUE(stack.loader) << "the plug-in did not load";
    ASSERT_TRUE(stack.loader->setParameter("chip", chipParameter())) << stack.loader->getMessage();
    ASSERT_TRUE(stack.loader->setParameter("settings", R"({"settings":{"mode":"bl","emubuf":[32768,256]}})"));
    // The capture ends before the result is asserted, since a failing ASSERT returns at once and
    // would leave stdout captured.
    testing::internal::CaptureStdout();
    const bool global = stack.loader->setParameter("global", kGlobal);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(global) << stack.loader->getMessage();
    std::map<std::uint32_t, std::uint16_t> expected;
    ASSERT_TRUE(stack.loader->setProgData(image(expected)));

    const Report end = stack.run();
    EXPECT_EQ(end.state, Loader::Completed) << end.data;
    EXPECT_EQ(end.type, LoaderEvent::ApplicationLaunched);
    EXPECT_EQ(stack.finals(), 1);
    // Compares whole maps, so a stray word programmed outside the image fails as well as a missing
    // or wrong one.
    EXPECT_EQ(stack.kernel->flash(), expected);
    EXPECT_EQ(stack.kernel->erased(), (std::vector<std::uint16_t>{0x0001, 0x0004}));
    std::vector<std::string> erasedTags;
    for (const Report& report : stack.reportsSoFar())
    {
        if (report.type == LoaderEvent::SomeFlashErased)
            erasedTags.push_back(report.data);
    }
    EXPECT_EQ(erasedTags, (std::vector<std::string>{LoaderEvent::makeSomeFlashErased({"A"})->data,
                                                    LoaderEvent::makeSomeFlashErased({"C"})->data}));
    auto codes = stack.kernel->codes();
    // Pings sent again while the first reply was on its way.
    while (codes.size() > 1 && codes[0] == 0xD0 && codes[1] == 0xD0)
        codes.erase(codes.begin());
    // Guards the six-element range below against reading past the end.
    ASSERT_GE(codes.size(), 6u);
    EXPECT_EQ((std::vector<std::uint16_t>(codes.begin(), codes.begin() + 6)),
              (std::vector<std::uint16_t>{0xD0, 0xDA, 0xD6, 0xD4, 0xD7, 0xD1}));
    // Without a buffer 32-byte blocks inside 0xD5; with 256 words, 512-byte blocks through the buffer.
    const std::uint16_t program = GetParam() == 0 ? 0xD5 : 0xDB;
    // Without a buffer a block has 16 words: 700 need 44 blocks and 40 need 3. With 256 words per
    // block they need 3 and 1. Blocks never span the two segments.
    const std::size_t blocks = GetParam() == 0 ? 44 + 3 : 3 + 1;
    EXPECT_EQ(static_cast<std::size_t>(std::count(codes.begin(), codes.end(), program)), blocks);
    EXPECT_EQ(stack.kernel->violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(ProgramBuffer, Cl232EmuStackRun, testing::Values(0, 256));

} // namespace
} // namespace cl232emu_stack
