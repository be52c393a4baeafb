// The engine of a RAZ test stage, run in a child process, and the maps the test variant of the module recorded.
#include "RazEngineStage.h"

#include "../../hex/HexTestSupport.h"
#include "torvex/cli/RazTargets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <dlfcn.h>

// The engine is loaded in a child process, so its library, its state and the changed HOME are gone
// when the call returns. Variables that the body changes stay in the child too.
void withEngine(const std::string& stage, const std::function<void(Torvex&)>& body, const std::string* settings)
{
    hextest::TemporaryDirectory home;
    // Written before the child starts, so the settings are in place when the engine is loaded;
    // null means no settings file.
    if (settings)
        hextest::writeFile(home / ".tvx_v2_settings.ini", *settings);
    const int status = hextest::inChild([&](std::string&) {
        setenv("HOME", home.path().c_str(), 1);
        const std::string library = std::string(TVX_RAZ_STAGE_DIR) + "/" + stage + "/libKxTorvexImpl.so";
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        void* handle = dlopen(library.c_str(), RTLD_NOW);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (handle)
        {
            auto getInstance = reinterpret_cast<TorvexGetInstance>(dlsym(handle, "getInstance"));
            Torvex* engine = getInstance ? getInstance() : nullptr;
            EXPECT_NE(engine, nullptr);
            std::string catalogue;
            if (engine && engine->enable(16, Torvex::Feedback()) == 0 && engine->activate(0, catalogue) == 0)
            {
                body(*engine);
                engine->disable();
            }
            else
                ADD_FAILURE() << "the engine does not start";
        }
        std::fflush(nullptr);
        // The parent's test does not see expectations that fail in the child, so the exit status
        // carries them over.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "the child's failures are above";
}

rapidjson::Document recordedCalls(Torvex& engine)
{
    std::string text;
    EXPECT_FALSE(cli::callTargetFunction(engine, "targets_29H85x.recordedCalls", {}, text));
    rapidjson::Document calls;
    // The answer carries a prefix for the function called, which has to go before the rest parses
    // as JSON.
    calls.Parse(cli::stripCallFunctionPrefix("targets_29H85x.recordedCalls", text).c_str());
    EXPECT_FALSE(calls.HasParseError()) << text;
    return calls;
}

std::string recordedArguments(const rapidjson::Value& call)
{
    // The map sorts by name, so the text does not depend on the recorded order: b=2 and a=1 of a
    // call f give "f: a=1 b=2".
    std::map<std::string, std::string> arguments;
    for (const auto& member : call["args"].GetObject())
        arguments[member.name.GetString()] = member.value.GetString();
    std::string text = std::string(call["call"].GetString()) + ":";
    for (const auto& [key, value] : arguments)
        text += " " + key + "=" + value;
    return text;
}

