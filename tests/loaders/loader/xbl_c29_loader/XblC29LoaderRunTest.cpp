#include "XblC29TestSupport.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"

#include <boost/asio/io_context.hpp>
#include <sstream>

namespace
{

TEST(XblC29LoaderRun, StartReportsOneFailureOnTheAdaptersContextAndCancelLogs)
{
    boost::asio::io_context io;
    XblC29Loader loader;
    std::unique_ptr<NetAdapter> net =
        std::make_unique<NoNetAdapter>(boost::make_shared<ScriptedPacketAdapter>(io, false));
    loader.setAdapter(net);
    EXPECT_FALSE(net);
    std::vector<std::string> lines;
    loader.setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 1, 0, 0);

    std::vector<std::pair<Loader::LoaderState, std::string>> reports;
    loader.start(
        [&](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event)
        {
            std::ostringstream text;
            text << event;
            reports.emplace_back(state, text.str());
        });
    EXPECT_TRUE(reports.empty()); // nothing happens inside start
    io.run();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, Loader::Failed);
    EXPECT_NE(reports[0].second.find("not available in this build"), std::string::npos) << reports[0].second;
    EXPECT_EQ(loader.state(), Loader::Failed);

    // The engine cancels after every final report; a second cancel finds the adapter cancelled already.
    loader.cancel();
    io.restart();
    io.run();
    loader.cancel();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[XBLC290]:The XBL-C29 programming sequence is not available in this build.",
                                        "[XBLC291]:Loader cancel requested", "[XBLC291]:Loader canceled",
                                        "[XBLC291]:Loader cancel requested"}));
    EXPECT_EQ(reports.size(), 1u);
}

} // namespace
