/*
 * Checks how the engine turns a job image, a port string and an options text into a Job, and what
 * it reports when one of them is bad. readJob splits options off the port, merges them into the
 * JSON document, applies the communication log settings, collects the stages and decodes the
 * banner. prepareJob goes further and also resolves the loader ids. Failures are read from
 * errorText and errorClass on the engine, which is why most cases start with a fresh one.
 */
#include "CountingHostProvider.h"
#include "JobImages.h"
#include "image/JsonParse.h"
#include "loaders/loader/LoaderEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>

using testing::Contains;

namespace
{

const std::string kSerialGlobal = globalNote(R"("com_if":"serial")");

boost::shared_ptr<ProgData> serialJob(const std::string& id = "XblLoader")
{
    // The id is pasted between two raw strings, so XblLoader yields "id":"XblLoader" as the note's
    // member. The result is an image of a single stage.
    return jobImage({{kChipNote, kSerialGlobal, loaderNote(R"("id":")" + id + R"(")")}});
}

} // namespace

TEST(LoaderJobDocument, PortOptionsBecomeAMemberOfTheDocument)
{
    // Options begin at a colon followed by a brace, so "ipc:server:a:{...}" keeps the port
    // "ipc:server:a", and "socket:host:4000" is left whole. Options on the port replace a
    // port_options member already in the engine options: with "ta" 1 there and 2 on the port, 2
    // wins. Empty engine options become "{}".
    const struct
    {
        const char* options;
        const char* port;
        const char* wantPort;
        const char* wantDocument;
    } cases[] = {
        {"", "can0", "can0", "{}"},
        {"", R"(can0:{"bitrate":"500000","ta":"$7E0"})", "can0",
         R"({"port_options":{"bitrate":"500000","ta":"$7E0"}})"},
        {R"({"comlog":{"file":"x.log"}})", R"(ipc:server:a:{"sa":"1"})", "ipc:server:a",
         R"({"comlog":{"file":"x.log"},"port_options":{"sa":"1"}})"},
        {R"({"port_options":{"ta":"1"},"k":1})", R"(can0:{"ta":"2"})", "can0", R"({"k":1,"port_options":{"ta":"2"}})"},
        {R"({"port_options":{"ta":"1"}})", "can0", "can0", R"({"port_options":{"ta":"1"}})"},
        {"", "socket:host:4000", "socket:host:4000", "{}"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.port);
        LoaderEngine engine;
        LoaderEngine::Job job;
        ASSERT_TRUE(engine.readJob(serialJob(), c.port, c.options, job)) << engine.errorText;
        EXPECT_EQ(job.port, c.wantPort);
        EXPECT_EQ(job.document, c.wantDocument);
        EXPECT_EQ(engine.errorClass, 0);
    }
}

TEST(LoaderJobDocument, FailuresAndTheirClasses)
{
    // A fault in the port's options has class 3, one in the engine options class 0. Text after the
    // closing brace is a fault too. Each entry of levels must be an array of three integers, so
    // [0,0], a quoted "3" and a bare 5 are all refused.
    const struct
    {
        const char* options;
        const char* port;
        const char* error;
        int errorClass;
    } cases[] = {
        {"", "can0:{bad", "Port options parse error.", 3},
        {"", "can0:{}x", "Port options parse error.", 3},
        {"", "can0:{\"a\":1}:{}", "Port options parse error.", 3},
        {"[1]", "can0", "Engine options parse error.", 0},
        {"not json", "can0", "Engine options parse error.", 0},
        {R"({"comlog":{"levels":[[1,2,3],[0,0]]}})", "COM1", "Engine options parse error.", 0},
        {R"({"comlog":{"levels":[[1,2,"3"]]}})", "COM1", "Engine options parse error.", 0},
        {R"({"comlog":{"levels":[5]}})", "COM1", "Engine options parse error.", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.options) + " " + c.port);
        LoaderEngine engine;
        // A leftover value that no case expects, so that a 0 afterwards proves prepareJob has set
        // the class anew.
        engine.errorClass = 7;
        EXPECT_FALSE(engine.prepareJob(serialJob(), c.port, 0, c.options));
        EXPECT_EQ(engine.errorText, c.error);
        EXPECT_EQ(engine.errorClass, c.errorClass);
    }

    LoaderEngine engine;
    // A null image is reported as an error and must not be dereferenced.
    EXPECT_FALSE(engine.prepareJob(nullptr, "COM1", 0, ""));
    EXPECT_EQ(engine.errorText, "No data provided.");
}

TEST(LoaderJobDocument, CommunicationLogSettings)
{
    LoaderEngine engine;
    LoaderEngine::Job job;
    ASSERT_TRUE(engine.readJob(serialJob(), "COM1", R"({"comlog":{"file":"std::cerr","levels":[[1,2,3]]}})", job));
    // The two standard stream names select the stream object itself, hence the comparison of
    // addresses.
    EXPECT_EQ(engine.comLog.mDebugStream, &std::cerr);
    EXPECT_EQ(engine.logLevels, (std::vector<std::array<int, 3>>{{1, 2, 3}}));

    // The same engine is used again, so this also shows that a later job replaces the stream
    // chosen by the earlier one.
    ASSERT_TRUE(engine.readJob(serialJob(), "COM1", R"({"comlog":{"file":"std::cout"}})", job));
    EXPECT_EQ(engine.comLog.mDebugStream, &std::cout);
    EXPECT_EQ(engine.comLog.mFileName, "");

    LoaderEngine toFile;
    ASSERT_TRUE(toFile.readJob(serialJob(), "COM1", R"({"comlog":{"file":"/tmp/job.log"}})", job));
    EXPECT_EQ(toFile.comLog.mFileName, "/tmp/job.log");
    // Any other name is taken as a path, and output goes to the log's own file stream.
    EXPECT_EQ(toFile.comLog.mDebugStream, &toFile.comLog.mFileStream);

    // Members of the wrong type are ignored.
    for (const char* options : {R"({"comlog":{"file":5,"levels":"x"}})", R"({"comlog":"std::cout"})"})
    {
        // A new engine, so the checks below see its defaults and not settings left by a previous
        // job. A levels member that is no array is skipped, whereas a bad entry inside the array
        // is an error.
        LoaderEngine ignoring;
        ASSERT_TRUE(ignoring.readJob(serialJob(), "COM1", options, job)) << options;
        EXPECT_EQ(ignoring.comLog.mDebugStream, &ignoring.comLog.mFileStream);
        EXPECT_EQ(ignoring.comLog.mFileName, "");
        EXPECT_TRUE(ignoring.logLevels.empty());
    }
}

TEST(LoaderJobDocument, StagesFollowTheChainOfLoaderImages)
{
    const auto image = jobImage({{kChipNote, kSerialGlobal, loaderNote(R"("id":"A")")},
                                 {loaderNote(R"("id":"B")")},
                                 {loaderNote(R"("id":"C")")}});
    LoaderEngine engine;
    LoaderEngine::Job job;
    ASSERT_TRUE(engine.readJob(image, "COM1", "", job));
    ASSERT_EQ(job.stages.size(), 3u);
    // The first stage is the very image passed in; the ones after it come from following mLoader,
    // in order A, B, C.
    EXPECT_EQ(job.stages[0], image);
    EXPECT_EQ(job.stages[2]->getDefinition("loader"), loaderNote(R"("id":"C")"));
    // A later stage is a separate object from the one the image holds, so code must not rely on
    // the two pointers being equal.
    EXPECT_NE(job.stages[1].get(), image->mLoader.get());
}

TEST(LoaderJobDocument, BannerIsDecodedFromItsNoteOrLeftEmpty)
{
    // A banner that is no string, is empty or is not valid base64 leaves the text empty, and the
    // job is still read successfully.
    const struct
    {
        const char* note;
        const char* banner;
    } cases[] = {
        {R"({"banner64":"SGVsbG8gd29ybGQ="})", "Hello world"},
        {R"({"banner64":5})", ""},
        {R"({"banner64":""})", ""},
        {R"({"banner64":"!!!"})", ""},
    };
    for (const auto& c : cases)
    {
        LoaderEngine engine;
        LoaderEngine::Job job;
        const auto image = jobImage({{kChipNote, kSerialGlobal, loaderNote(R"("id":"XblLoader")"), c.note}});
        ASSERT_TRUE(engine.readJob(image, "COM1", "", job)) << c.note;
        EXPECT_EQ(engine.banner, c.banner);
    }
    // The decoded banner is also written to the host log, not just stored in the engine.
    EXPECT_THAT(hostLogLines(), Contains("Hello world"));
}

TEST(LoaderJobDocument, ParseReachesEveryStageThroughPrepareJob)
{
    LoaderEngine engine;
    // readJob accepts ids it does not know, as the chain A, B, C above shows; the lookup that
    // refuses "x" happens in prepareJob.
    EXPECT_FALSE(engine.prepareJob(serialJob("x"), "COM1", 0, ""));
    EXPECT_EQ(engine.errorText, "Unknown loader: 'x'.");
    EXPECT_EQ(engine.errorClass, 0);
}
