/*
 * Supports tests that drive a server and a fake child process: it writes files, parses an answer
 * line into a ToolAnswer, and changes an environment variable for a scope. The two waits poll
 * against a steady clock and give up at their deadline, one with -1, the other with false. The id
 * that waitForFakeChild reads from child.pid in the tools directory can go on to
 * waitForProcessGone.
 */
#include "AgentTestFiles.h"

#include "image/JsonParse.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace agent_test {

namespace {

using FileClock = std::chrono::steady_clock;

} // namespace

void writeBelow(const TemporaryDirectory& directory, const std::string& relative, const std::string& content)
{
    const boost::filesystem::path file = directory / relative;
    boost::filesystem::create_directories(file.parent_path());
    hextest::writeFile(file, content);
}

ToolAnswer readToolAnswer(const std::string& line)
{
    ToolAnswer answer;
    rapidjson::Document response;
    // The checks run left to right, so a member is looked up after its parent is known to hold it;
    // rapidjson asserts on a missing one. An early return leaves isError false, so a test has to
    // look at wellFormed too.
    if (!parseStrictJson(response, line) || !response.IsObject() || !response.HasMember("result"))
        return answer;
    const rapidjson::Value& result = response["result"];
    if (!result.IsObject() || !result.HasMember("content") || !result["content"].IsArray() ||
        result["content"].Size() != 1 || !result["content"][0].IsObject() || !result["content"][0].HasMember("text") ||
        !result["content"][0]["text"].IsString() || !result.HasMember("isError") || !result["isError"].IsBool())
        return answer;
    answer.text.assign(result["content"][0]["text"].GetString(), result["content"][0]["text"].GetStringLength());
    answer.isError = result["isError"].GetBool();
    // A deep copy into the answer's own allocator, since `response` and its memory end with this
    // call.
    if (result.HasMember("structuredContent"))
        answer.structured.CopyFrom(result["structuredContent"], answer.structured.GetAllocator());
    answer.wellFormed = true;
    return answer;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value) : mName(std::move(name))
{
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable leaves mSaved empty, so the destructor removes it instead of setting it to an
    // empty text.
    if (const char* saved = std::getenv(mName.c_str()))
        mSaved = saved;
    if (value)
        ::setenv(mName.c_str(), value->c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (mSaved)
        ::setenv(mName.c_str(), mSaved->c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

void installFakeTvxGdb(const TemporaryDirectory& tools)
{
    const boost::filesystem::path fake = tools / "tvx-gdb";
    boost::filesystem::copy_file(boost::filesystem::path(TVX_SOURCE_DIR) / "tests/torvex/agent/fake_tvx_gdb.py", fake);
    // Gives the copy its execute bit, so that it can be started as a program.
    boost::filesystem::permissions(fake, boost::filesystem::owner_all);
}

pid_t waitForFakeChild(const TemporaryDirectory& tools, std::chrono::seconds deadline)
{
    const auto end = FileClock::now() + deadline;
    const std::string file = (tools / "child.pid").string();
    while (FileClock::now() < end)
    {
        std::ifstream in(file);
        pid_t pid = -1;
        // The file may exist before its number is written; a failed read just leads to the next
        // round. Zero and negative ids are refused because kill() takes them as process groups.
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

bool waitForProcessGone(pid_t pid, std::chrono::seconds deadline)
{
    const auto end = FileClock::now() + deadline;
    while (FileClock::now() < end)
    {
        // Signal 0 tests for the process without disturbing it. Other errors such as EPERM mean it
        // still exists, and so does a zombie that its parent has not reaped.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool isOneJsonText(const std::string& line)
{
    rapidjson::Document document;
    // JSON allows line breaks between tokens, so a successful parse alone would not prove a single
    // line.
    return line.find('\n') == std::string::npos && parseStrictJson(document, line);
}

} // namespace agent_test
