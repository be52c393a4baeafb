// The main of every test program. The sanitizer build compiles the test programs of one folder into one
// binary (far fewer compiler runs); CTest still runs each program in a process of its own, naming the
// program's source files:
//   --tvx_test_sources=<file>,<file>,...  runs only the tests defined in those files;
//   --tvx_check_claimed=<file>,<file>,... runs nothing and fails if a test is defined in none of them, so
//                                         a test the programs' source lists miss cannot go unrun.
// Without either, it behaves as GoogleMock's own main.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::set<std::string> splitSourceList(std::string_view list)
{
    std::set<std::string> files;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = list.substr(0, comma);
        if (!item.empty())
            files.emplace(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return files;
}

// Removes --<name>=<value> from argv and returns whether it was there.
bool takeFlag(int& argc, char** argv, std::string_view name, std::string& value)
{
    const std::string prefix = "--" + std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0)
            continue;
        value = argv[i] + prefix.size();
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return false;
}

template <typename Visit>
void forEachTest(Visit visit)
{
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t)
            visit(*suite.GetTestInfo(t));
    }
}

std::string fullName(const testing::TestInfo& test)
{
    return std::string(test.test_suite_name()) + "." + test.name();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sources;
    std::string claimed;
    const bool selectBySource = takeFlag(argc, argv, "tvx_test_sources", sources);
    const bool checkClaimed = takeFlag(argc, argv, "tvx_check_claimed", claimed);
    testing::InitGoogleMock(&argc, argv);

    if (checkClaimed) {
        const auto files = splitSourceList(claimed);
        int unclaimed = 0;
        forEachTest([&](const testing::TestInfo& test) {
            if (files.count(test.file()) == 0) {
                std::fprintf(stderr, "%s (%s) belongs to no test program\n", fullName(test).c_str(), test.file());
                ++unclaimed;
            }
        });
        return unclaimed == 0 ? 0 : 1;
    }

    if (selectBySource) {
        if (testing::GTEST_FLAG(filter) != "*") {
            std::fprintf(stderr, "--tvx_test_sources and --gtest_filter cannot be combined\n");
            return 2;
        }
        const auto files = splitSourceList(sources);
        std::string filter;
        forEachTest([&](const testing::TestInfo& test) {
            if (files.count(test.file()) == 0)
                return;
            if (!filter.empty())
                filter += ':';
            filter += fullName(test);
        });
        if (filter.empty()) {
            std::fprintf(stderr, "no test is defined in %s\n", sources.c_str());
            return 2;
        }
        testing::GTEST_FLAG(filter) = filter;
    }
    return RUN_ALL_TESTS();
}
