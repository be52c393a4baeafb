// Separate readers share nothing: two of them work at the same time on two threads (run under TSan too).
#include "TargetConfTestSupport.h"

#include <gmock/gmock.h>

#include <thread>

using namespace targetconf;

namespace {

// What one reader finds after loading the shared directory and adding chips and targets of its own.
std::string readerWork(const fs::path& directory, const std::string& tag)
{
    std::string summary;
    for (int round = 0; round < 20; ++round)
    {
        TargetConfReader reader({directory}, binDir());
        if (!reader.loadDefinitions())
            return "load failed: " + reader.getLastError();
        const std::string chip = tag + std::to_string(round);
        if (!reader.addDefinitions(chipsScript(validChipLines(chip, round % 2 + 1)))
            || !reader.addDefinitions(targetsScript(validTargetLines("t", chip))))
            return "add failed: " + reader.getLastError();
        bool littleEndian = false;
        bool lauIsByte = false;
        if (!reader.getTargetArch("t", littleEndian, lauIsByte) || !reader.getTargetArch("shared-target", littleEndian, lauIsByte))
            return "arch failed: " + reader.getLastError();
        std::string json;
        if (reader.getTargetDef("missing", json))
            return "unexpected target";
        std::vector<std::string> chips;
        if (!reader.getChipDefList(chips))
            return "list failed: " + reader.getLastError();
        summary += std::to_string(chips.size()) + (lauIsByte ? "b" : "w");
    }
    return summary;
}

TEST(TargetConfThreads, TwoReadersOnTwoThreads)
{
    TempDir dir;
    dir.write("targets_shared.lua", "local M = {}\nfunction M.registerChips(db)\n" + validChipLines("shared-chip", 2) +
                                        "end\nfunction M.registerTargets(db)\n" +
                                        validTargetLines("shared-target", "shared-chip") + "end\nreturn M\n");
    // The dynamic loader's own lock is invisible to ThreadSanitizer, so a first load or last unload of the
    // cjson module inside the threads shows up as a race in the loader's bookkeeping. A reader kept alive
    // here holds the module loaded; the threads' readers then only count references to it.
    auto keepsCjsonLoaded = loadedReader();

    std::string first;
    std::string second;
    std::thread one([&] { first = readerWork(dir.path(), "one"); });
    std::thread two([&] { second = readerWork(dir.path(), "two"); });
    one.join();
    two.join();

    std::string expected;
    for (int round = 0; round < 20; ++round)
        expected += "2w";
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
}

} // namespace
