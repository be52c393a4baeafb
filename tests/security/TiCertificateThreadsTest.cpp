// Parsers built and parsed on several threads at once (the registry of OID names is shared).
#include "CertificateFixtures.h"
#include "security/TiCertificateParser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace sectest;

TEST(ParserThreads, EightThreadsGiveTheSameRecords)
{
    const Bytes der = makeCertificate(
        KeyKind::Ec, {tiExtension(1, seq(integer(1) + integer(16) + integer(0) + octets("10000000") + integer(64))),
                      tiExtension(3, seq(integer(4))), tiExtension(74, seq(octets("03") + integer(1))),
                      tiExtension(2, seq("0609608648016503040203" + octets("AA")))});
    // The text of one parser on the main thread is what all the others must repeat.
    std::ostringstream reference;
    {
        TiCertificateParser parser(der);
        ASSERT_TRUE(parser.parse());
        parser.printSummary(reference);
    }
    // Sized before the threads start, so each writes to its own element without a lock and nothing
    // is moved.
    std::vector<std::string> summaries(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < summaries.size(); ++t)
        threads.emplace_back([&, t] {
            // Each round builds a parser of its own on the shared, unchanged bytes. Assertions
            // stay out of the threads: a failed parse leaves an empty text, which differs from the
            // reference.
            for (int round = 0; round < 5; ++round)
            {
                TiCertificateParser parser(der);
                std::ostringstream out;
                if (parser.parse())
                    parser.printSummary(out);
                summaries[t] = out.str();
            }
        });
    // The texts may be read only after the join.
    for (auto& thread : threads)
        thread.join();
    for (const auto& summary : summaries)
        EXPECT_EQ(reference.str(), summary);
    EXPECT_NE(std::string::npos, reference.str().find("SHA Algorithm: SHA-512"));
}
