// Explaining only reads the configuration: several threads may explain one object while a host replaces
// the engine's default debug password.
#include "SeccfgExplainFixtures.h"

#include "security/seccfg/SeccfgDebugPassword.h"
#include "security/seccfg/SecurityExplanationReport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace seccfgtest;

TEST(SeccfgExplainThreads, ConcurrentExplanationsOfOneConfiguration)
{
    const TiC29SecurityConfig config = explainable(reflashableImage().bytes);
    const std::string expected = explanationToText(config.explainSecurityConfig());
    std::vector<std::string> texts(3);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < texts.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                texts[t] = explanationToText(config.explainSecurityConfig());
        });
    threads.emplace_back([] {
        SeccfgDebugPassword password;
        password.fill(0xD2);
        for (int i = 0; i < 50; ++i)
            setEngineDefaultDebugPassword(password); // the same value: the verdicts stay put
    });
    for (auto& thread : threads)
        thread.join();
    for (const auto& text : texts)
        EXPECT_EQ(text, expected);
}
