// The option stages in-process: what reaches the command in the variables map.
#include "torvex/cli/CliEntry.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace cli;
namespace po = boost::program_options;

namespace {

// What one run of the option stages produced. status has no initial value here, so it means
// something only where parseCommandLine wrote it; the tests look at it just beside a Failed
// outcome.
struct Parsed
{
    ParseOutcome outcome;
    int status;
    std::string err;
    po::variables_map options;
};

// Hands parseCommandLine a string stream as its error stream, so a message can be compared as text
// and nothing goes to the test's own output. The first argument is the command itself, with no
// program name before it.
Parsed parse(const std::vector<std::string>& arguments)
{
    Parsed parsed;
    std::ostringstream err;
    parsed.outcome = parseCommandLine(arguments, parsed.options, parsed.status, err);
    parsed.err = err.str();
    return parsed;
}

} // namespace

TEST(CliOptions, FormerNamesAloneActAsTheCurrentNames)
{
    for (const std::string command : {"dared", "dared-cp"})
    {
        const Parsed parsed = parse({command, "--vdq-session=old.session", "--vdq-session-password=pw",
            "--vdq-session-keyrev=backup", "in.bin"});
        // Stops the test here on a failed parse: as<T>() on a name that is missing from the map
        // throws, which would hide the parser's message.
        ASSERT_EQ(parsed.outcome, ParseOutcome::Run) << parsed.err;
        // The values were typed under the former names but are looked up under the current ones,
        // so a command reads one name whichever was used.
        EXPECT_EQ(parsed.options["keyset"].as<std::string>(), "old.session");
        EXPECT_EQ(parsed.options["keyset-password"].as<std::string>(), "pw");
        EXPECT_EQ(parsed.options["keyrev"].as<std::string>(), "backup");
        EXPECT_EQ(parsed.options["in"].as<std::string>(), "in.bin");
    }
}

TEST(CliOptions, FormerNamesBelongToDaredAndDaredCpOnly)
{
    for (const std::string command : {"dared-kp", "mkkeys", "mkkpcert", "load"})
    {
        const Parsed parsed = parse({command, "--vdq-session=old.session"});
        EXPECT_EQ(parsed.outcome, ParseOutcome::Failed) << command;
        EXPECT_EQ(parsed.status, 2);
    }
}

TEST(CliOptions, CommandValuesByPositionAndDefaults)
{
    // COM3 is taken as the value of --port, so x.raz is the first text left for a position and
    // becomes "in".
    const Parsed load = parse({"load", "--port", "COM3", "x.raz"});
    ASSERT_EQ(load.outcome, ParseOutcome::Run) << load.err;
    EXPECT_EQ(load.options["command"].as<std::string>(), "load");
    EXPECT_EQ(load.options["port"].as<std::string>(), "COM3");
    EXPECT_EQ(load.options["in"].as<std::string>(), "x.raz");
    // The switch was not given, yet reading it must not throw: it is in the map with the value
    // false.
    EXPECT_FALSE(load.options["print-progress"].as<bool>());

    const Parsed payload = parse({"payload", "in.hex", "16", "out.c", "8", "--append-crc"});
    ASSERT_EQ(payload.outcome, ParseOutcome::Run) << payload.err;
    // as<int32_t>() needs exactly the stored type, so this also fixes the type that the option is
    // declared with.
    EXPECT_EQ(payload.options["in-width"].as<int32_t>(), 16);
    EXPECT_EQ(payload.options["out-width"].as<int32_t>(), 8);
    EXPECT_TRUE(payload.options["append-crc"].as<bool>());

    const Parsed dared = parse({"dared", "--target=T"});
    ASSERT_EQ(dared.outcome, ParseOutcome::Run) << dared.err;
    EXPECT_EQ(dared.options["bitrate"].as<std::string>(), "500000");
    EXPECT_EQ(dared.options["ta"].as<std::string>(), "0x770");
    EXPECT_EQ(dared.options["sa"].as<std::string>(), "0x778");

    const Parsed set = parse({"set", "name", ""});
    ASSERT_EQ(set.outcome, ParseOutcome::Run) << set.err;
    EXPECT_EQ(set.options["setting-value"].as<std::string>(), "");
}

TEST(CliOptions, AnEmptyValueAfterTheEqualSignIsTheEmptyText)
{
    // Both spellings must give the same map. In the second one the empty arguments are consumed as
    // values, so x.raz still lands in "in".
    for (const auto& spelling : std::vector<std::vector<std::string>>{
             {"load", "--port=", "--passphrase=", "x.raz"}, {"load", "--port", "", "--passphrase", "", "x.raz"}})
    {
        const Parsed load = parse(spelling);
        ASSERT_EQ(load.outcome, ParseOutcome::Run) << load.err;
        EXPECT_EQ(load.options["port"].as<std::string>(), "");
        EXPECT_EQ(load.options["passphrase"].as<std::string>(), "");
        EXPECT_EQ(load.options["in"].as<std::string>(), "x.raz");
    }
    // A switch takes no value, empty or not.
    const Parsed flag = parse({"load", "--print-progress=", "--port=COM3", "x.raz"});
    EXPECT_EQ(flag.outcome, ParseOutcome::Failed);
    EXPECT_EQ(flag.status, 2);
    // An option no command knows stays unknown.
    const Parsed unknown = parse({"load", "--bogus=", "x.raz"});
    EXPECT_EQ(unknown.outcome, ParseOutcome::Failed);
    // The message names the option without the equal sign that was typed after it.
    EXPECT_EQ(unknown.err, "unrecognised option '--bogus'\n");
}

TEST(CliOptions, StageOutcomes)
{
    EXPECT_EQ(parse({"load", "--help"}).outcome, ParseOutcome::Help);
    EXPECT_EQ(parse({"--version"}).outcome, ParseOutcome::Version);
    // The width is parsed as a number while the options are read, so "wide" fails here and never
    // reaches the command.
    const Parsed payloadWidth = parse({"payload", "in.hex", "wide", "out.c", "8"});
    EXPECT_EQ(payloadWidth.outcome, ParseOutcome::Failed);
    EXPECT_EQ(payloadWidth.status, 2);
    const Parsed missingValue = parse({"load", "x.raz", "--port"});
    EXPECT_EQ(missingValue.outcome, ParseOutcome::Failed);
    EXPECT_EQ(missingValue.status, 2);
}
