/*
 * Checks that passwords and keys from a job's notes stay out of the logs. One test feeds JSON
 * texts to redactJsonSecrets(). The other builds an image with known secrets, lets a LoaderEngine
 * parse it and run a faked job, then searches the host log and the communication log for them. The
 * host log may already hold lines, so the record count is taken first and just the later lines are
 * searched.
 */
#include "CountingHostProvider.h"
#include "EngineRecorder.h"
#include "FakeLoader.h"
#include "JobImages.h"
#include "image/JsonSecretRedaction.h"

#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace
{

// The host log lines from the `first` on.
std::vector<std::string> linesFrom(int first)
{
    const auto all = hostLogLines();
    // `first` is capped at the number of lines, so a start beyond the end gives an empty list, not
    // an invalid iterator.
    return std::vector<std::string>(all.begin() + std::min<std::ptrdiff_t>(first, std::ptrdiff_t(all.size())),
                                    all.end());
}

std::vector<std::string> parseLines(int first)
{
    std::vector<std::string> lines;
    for (const auto& line : linesFrom(first))
        if (line.rfind("LoaderEngineConfig::parse: ", 0) == 0)
            lines.push_back(line);
    return lines;
}

} // namespace

// A secret member loses its whole value, be it text, array or object. "password_hint" stays, so
// containing "password" is not enough to match. Text that is not JSON is replaced as a whole, not
// echoed.
TEST(LoaderSecrets, RedactionMasksSecretMembersAtAnyDepth)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"global":{"debug_password":"hunter2","a":1}})", R"({"global":{"debug_password":"<redacted>","a":1}})"},
        {R"({"x":[{"pass_phrase":"p"},{"password":{"deep":1}}]})",
         R"({"x":[{"pass_phrase":"<redacted>"},{"password":"<redacted>"}]})"},
        {R"({"keys":[1,2],"enckeys":"e","sigkey":"s","target_access":{"module":"M","params":{"key":[1]}}})",
         R"({"keys":"<redacted>","enckeys":"<redacted>","sigkey":"<redacted>","target_access":"<redacted>"})"},
        {R"({"password_hint":"kept","module":"kept"})", R"({"password_hint":"kept","module":"kept"})"},
        {"[1,2]", "[1,2]"},
        {"not json", "<not JSON>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactJsonSecrets(c.in), c.out) << c.in;
}

TEST(LoaderSecrets, ParseLinesAndCommunicationLogHoldNoSecret)
{
    const std::string global = globalNote(
        R"("com_if":"serial","debug_password":"hunter2-secret","keys":[4660],"target_access":{"module":"DefaultTargetAccess","params":{"key":[222,173,190,239]}})");
    const auto image = jobImage(
        {{kChipNote, global, loaderNote(R"("id":"JAVA.CLMultiCoreEncryptedProgramLoader","loadbaud":115200)")}});

    const int firstLine = hostLogRecords();
    char path[] = "/tmp/loader-secrets-comlogXXXXXX";
    // mkstemp() fills in the name and opens the file. The test needs just the name, so the
    // descriptor is closed at once.
    close(mkstemp(path));
    {
        // The engine's scope ends before the file is read back, so what it writes while being
        // destroyed is searched as well.
        LoaderEngine engine;
        const std::string options = std::string(R"({"comlog":{"file":")") + path + R"(","levels":[[3,3,3]]}})";
        EXPECT_FALSE(engine.prepareJob(image, "COM1", 0, options)); // ports are set up elsewhere
        // The job is refused, but not for its JSON: parsing has to have worked for the log lines
        // below to mean anything.
        EXPECT_NE(engine.errorText, "JSON parse error.");

        const auto lines = parseLines(firstLine);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "LoaderEngineConfig::parse: " + kChipNote);
        EXPECT_THAT(lines[1], HasSubstr(R"("debug_password":"<redacted>")"));
        EXPECT_THAT(lines[1], HasSubstr(R"("target_access":"<redacted>")"));

        // The converted note really holds the key bytes that the log line hides.
        EXPECT_THAT(image->getDefinition("global"), HasSubstr("[18,52]"));

        FakeJob job(engine, {{report(Loader::Completed, 1.0)}}, 3, 3);
        EngineRecorder recorder;
        engine.run(recorder.callback());
        engine.join();
    }
    std::ifstream in(path);
    std::stringstream comlog;
    comlog << in.rdbuf();
    std::remove(path);
    EXPECT_THAT(comlog.str(), HasSubstr("[loader 0] started"));
    EXPECT_THAT(comlog.str(), HasSubstr("[net] loader 0 started"));

    for (const auto& text : {comlog.str(), [firstLine]
                             {
                                 std::string all;
                                 for (const auto& line : linesFrom(firstLine))
                                     all += line + "\n";
                                 return all;
                             }()})
    {
        // "hunter2" is just the start of the password, so a shortened copy is found too.
        for (const char* secret : {"hunter2", "4660", "18,52", "222,173"})
            EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
}
