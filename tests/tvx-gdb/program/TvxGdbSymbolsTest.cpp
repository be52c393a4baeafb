// tvx-gdb symbols over an ELF file linked by binutils (tests/data/tvx-gdb): listings with limits and
// filters, one symbol by name, the refusals, and the names and addresses that nm reads from the same file.
#include "TvxGdbStage.h"

#include "image/ElfData.h"
#include "image/ProgData.h"
#include "utils/SubprocessRunner.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tvx_gdb_symbols_cases
{
namespace
{

using namespace tvx_gdb_program;

std::string shell(const std::string& command, const std::string& directory)
{
    subprocess::SubprocessRunner::Result result;
    if (!subprocess::SubprocessRunner::run("/bin/sh", {"-c", command}, "", 60000, result, nullptr, directory) ||
        result.exitCode != 0)
        throw std::runtime_error("failed: " + command + "\n" + result.stderrText);
    return result.stdoutText;
}

// The fixture, linked once; its README names the commands.
const std::string& symbolsElf()
{
    static const std::string path = []
    {
        const std::string directory = stage().makeDirectory("symbols");
        const std::string data = std::string(TVX_TEST_DATA_DIR) + "/tvx-gdb/";
        shell("as --32 -o symbols_main.o '" + data + "symbols_main.s' && as --32 -o symbols_other.o '" + data +
                  "symbols_other.s' && ld -m elf_i386 -n -T '" + data +
                  "symbols.ld' -o symbols.elf symbols_main.o symbols_other.o",
              directory);
        return directory + "/symbols.elf";
    }();
    return path;
}

boost::json::value resultOf(const TvxGdbRun& run)
{
    const boost::json::value document = documentOf(run);
    return document.is_object() && document.as_object().contains("result") ? document.at("result")
                                                                            : boost::json::value(nullptr);
}

std::vector<std::string> namesIn(const boost::json::value& listing)
{
    std::vector<std::string> names;
    for (const auto& symbol : listing.at("symbols").as_array())
        names.emplace_back(symbol.at("name").as_string());
    return names;
}

TEST(TvxGdbSymbols, ALimitedListingCountsWhatMatched)
{
    const TvxGdbRun json = runTvxGdb({"symbols", "--json", "--limit", "5", symbolsElf()});
    ASSERT_EQ(json.status, 0) << json.err;
    const boost::json::value listing = resultOf(json);
    ASSERT_TRUE(listing.is_object()) << json.out;
    EXPECT_EQ(memberOrder(boost::json::serialize(listing)),
              (std::vector<std::string>{"file", "total", "truncated", "symbols"}));
    EXPECT_EQ(listing.at("file"), boost::json::value(symbolsElf()));
    EXPECT_EQ(listing.at("total"), 12);
    EXPECT_EQ(listing.at("truncated"), true);
    // Sorted by name in byte order: capitals first.
    EXPECT_EQ(namesIn(listing),
              (std::vector<std::string>{"Beta_table", "alpha_start", "alpha_stop", "beta_count", "delta_init"}));
    EXPECT_EQ(boost::json::serialize(listing.at("symbols").at(0)),
              R"({"name":"Beta_table","address":16388,"size":16,"is_function":false,"is_global":true})");

    const TvxGdbRun text = runTvxGdb({"symbols", "--limit", "5", symbolsElf()});
    ASSERT_EQ(text.status, 0) << text.err;
    std::istringstream lines(text.out);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line))
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 7u) << text.out;
    EXPECT_EQ(rows[0], "Address        Size  Kind      Binding  Name                             Type");
    EXPECT_EQ(rows[1], "0x00004004       16  data      global   Beta_table                       ");
    EXPECT_EQ(rows[6], "5 of 12 symbols shown; raise --limit for more.");

    // 0 lists all; the address above 0x80000000 stays positive and takes eight digits.
    const TvxGdbRun all = runTvxGdb({"symbols", "--json", "--limit", "0", symbolsElf()});
    EXPECT_EQ(resultOf(all).at("total"), 12);
    EXPECT_EQ(resultOf(all).at("truncated"), false);
    EXPECT_EQ(resultOf(all).at("symbols").as_array().size(), 12u);
    const TvxGdbRun high = runTvxGdb({"symbols", "--filter", "high", symbolsElf()});
    EXPECT_NE(high.out.find("0x80000000        1  function  global   high_vector"), std::string::npos) << high.out;
    EXPECT_EQ(boost::json::serialize(resultOf(runTvxGdb({"symbols", "--json", "--name", "high_vector", symbolsElf()}))),
              "{\"file\":\"" + symbolsElf() +
                  R"(","symbol":{"name":"high_vector","address":2147483648,"size":1,"is_function":true,"is_global":true}})");
}

TEST(TvxGdbSymbols, FiltersAreCaseSensitiveSubstrings)
{
    const struct
    {
        std::vector<std::string> options;
        std::vector<std::string> names;
    } cases[] = {
        {{"--filter", "eta"}, {"Beta_table", "beta_count", "eta_flags", "theta_main", "zeta_buffer"}},
        {{"--filter", "Beta"}, {"Beta_table"}},
        {{"--filter", "BETA"}, {}},
        {{"--filter", "_local"}, {}},
        {{"--filter", "_local", "--all"}, {"lonely_local", "twin_local", "twin_local"}},
    };
    for (const auto& each : cases)
    {
        std::vector<std::string> arguments{"symbols", "--json"};
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        arguments.push_back(symbolsElf());
        const TvxGdbRun run = runTvxGdb(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(namesIn(resultOf(run)), each.names) << each.options[1];
        EXPECT_EQ(resultOf(run).at("total").to_number<std::size_t>(), each.names.size());
    }
}

TEST(TvxGdbSymbols, OneSymbolByName)
{
    // A single local symbol is found without --all.
    const TvxGdbRun lonely = runTvxGdb({"symbols", "--json", "--name", "lonely_local", symbolsElf()});
    ASSERT_EQ(lonely.status, 0) << lonely.err;
    EXPECT_EQ(resultOf(lonely).at("symbol").at("is_global"), false);
    const TvxGdbRun text = runTvxGdb({"symbols", "--name", "gamma_run", symbolsElf()});
    EXPECT_EQ(text.out, "Address        Size  Kind      Binding  Name                             Type\n"
                        "0x00001002       12  function  global   gamma_run                        \n");

    const struct
    {
        std::string name;
        std::string message;
    } refused[] = {
        {"twin_local", "2 local symbols are named \"twin_local\", and none of them is global."},
        {"nowhere", "The symbol table holds no symbol \"nowhere\"."},
    };
    for (const auto& each : refused)
    {
        const TvxGdbRun run = runTvxGdb({"symbols", "--json", "--name", each.name, symbolsElf()});
        EXPECT_EQ(run.status, 1) << each.name;
        EXPECT_EQ(run.err, "Error: " + each.message + "\n");
        const boost::json::value document = documentOf(run);
        ASSERT_TRUE(document.is_object()) << run.out;
        EXPECT_EQ(document.at("error"), boost::json::value(each.message));
        EXPECT_FALSE(document.as_object().contains("result"));
    }
}

TEST(TvxGdbSymbols, Refusals)
{
    const std::string directory = stage().makeDirectory("symbols-refusals");
    ProgData image(true, 1);
    image.addSegment(0x100, std::vector<std::uint8_t>{1, 2, 3, 4});
    const std::string bare = directory + "/bare.elf";
    ASSERT_TRUE(ElfData(image).save(bare));
    const std::string text = directory + "/text.elf";
    std::ofstream(text) << std::string(200, 'x');
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    } cases[] = {
        {{"symbols", "--json"}, 2, "No file given. Pass the ELF file whose symbols are to be listed."},
        {{"symbols", "--json", "--name", "a", "--filter", "b", symbolsElf()},
         2,
         "Specify either --name for one symbol or --filter for a listing, not both."},
        {{"symbols", "--json", "--limit", "-1", symbolsElf()}, 2, "The --limit option takes a count of zero or more."},
        {{"symbols", "--json", directory + "/missing.elf"}, 2, "The file '" + directory + "/missing.elf' does not exist."},
        {{"symbols", "--json", directory}, 2, "'" + directory + "' is not a file."},
        {{"symbols", "--json", "--filter", "x", bare}, 1, "The file '" + bare + "' holds no symbol table."},
        {{"symbols", "--json", text}, 1, "Unable to read '" + text + "'. Not an ELF file."},
    };
    for (const auto& each : cases)
    {
        const TvxGdbRun run = runTvxGdb(each.arguments);
        EXPECT_EQ(run.status, each.status) << each.message;
        EXPECT_EQ(run.err, "Error: " + each.message + "\n");
        const boost::json::value document = documentOf(run);
        ASSERT_TRUE(document.is_object()) << run.out;
        EXPECT_EQ(document.at("exit_code"), each.status);
        EXPECT_EQ(document.at("error"), boost::json::value(each.message));
    }
}

TEST(TvxGdbSymbols, NamesAndAddressesAgreeWithNm)
{
    std::set<std::string> fromNm;
    std::istringstream lines(shell("nm '" + symbolsElf() + "'", stage().directory()));
    std::string address, kind, name;
    while (lines >> address >> kind >> name)
        fromNm.insert(name + " " + std::to_string(std::stoul(address, nullptr, 16)) + " " +
                      (std::isupper(static_cast<unsigned char>(kind[0])) ? "global" : "local"));
    const TvxGdbRun run = runTvxGdb({"symbols", "--json", "--all", symbolsElf()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::multiset<std::string> fromTvxGdb;
    const boost::json::value listing = resultOf(run);
    for (const auto& symbol : listing.at("symbols").as_array())
        fromTvxGdb.insert(std::string(symbol.at("name").as_string()) + " " +
                          std::to_string(symbol.at("address").to_number<std::uint64_t>()) + " " +
                          (symbol.at("is_global").as_bool() ? "global" : "local"));
    EXPECT_EQ(std::set<std::string>(fromTvxGdb.begin(), fromTvxGdb.end()), fromNm);
    EXPECT_EQ(fromTvxGdb.size(), 15u);
}

} // namespace
} // namespace tvx_gdb_symbols_cases
