// What the GDB tool runner reads of a finished tvx-gdb run: the result document on standard output, the
// diagnostics from standard error and the message of the exit status. Whatever the child wrote, a run yields
// an outcome whose error is empty exactly when it succeeded, diagnostics stay within their bound and never
// begin inside a UTF-8 sequence, and the server's arguments built from the same text split back into it.
#include "torvex/agent/gdb/GdbToolRunner.h"
#include "tvx-gdb/launcher/GdbServerCommand.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void checkOutcome(bool condition)
{
    if (!condition)
        std::abort();
}

const int kStatuses[] = {0, 1, 2, 5, 6, 7, 8, 16, 17, 130, 3, 9};
} // namespace

// Byte 0: bits 0-3 the exit status (of the table above), bit 4 standard output cut, bit 5 standard error cut,
// bit 6 timed out, bit 7 a symbol run (no target hint). The rest: standard output, a zero byte, standard error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');

    subprocess::SubprocessRunner::Result run;
    run.exitCode = kStatuses[(flags & 15) % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    run.stdoutTruncated = flags & 16;
    run.stderrTruncated = flags & 32;
    run.timedOut = flags & 64;
    run.stdoutText = rest.substr(0, split);
    run.stderrText = split == std::string::npos ? std::string() : rest.substr(split + 1);

    agent::GdbToolRunner::RunOutcome outcome;
    outcome.targetHint = !(flags & 128);
    outcome.command = "tvx-gdb script --json -";
    const bool succeeded = agent::GdbToolRunner::readClientRun(run, 1000, outcome);
    checkOutcome(succeeded == outcome.error.empty());
    checkOutcome(!succeeded || outcome.document.IsObject());
    checkOutcome(outcome.layer == "client" || outcome.document.IsObject());

    const std::string diagnostics = agent::GdbToolRunner::filterServerLog(rest);
    checkOutcome(diagnostics.size() <= agent::GdbToolRunner::kDiagnosticsLimit + 3);
    if (diagnostics.size() > agent::GdbToolRunner::kDiagnosticsLimit)
        checkOutcome(diagnostics.compare(0, 3, "...") == 0 && (static_cast<unsigned char>(diagnostics[3]) & 0xC0) != 0x80);
    checkOutcome(agent::GdbToolRunner::lastErrorLine(rest).size() <= rest.size());

    // A value holding any bytes but NUL reaches the server as one argument.
    if (split == std::string::npos)
    {
        agent::GdbToolRunner::Connection connection;
        connection.target = rest;
        connection.emuPort = "sim";
        const auto words = gdb_launcher::splitCommandLine(
            "tvx-gdb-server " + agent::GdbToolRunner::serverArguments(connection, 4000, true, true));
        checkOutcome(words.size() == 7);
        std::string expected = rest;
        while (expected.size() > 1 && (expected.back() == '/' || expected.back() == '\\'))
            expected.pop_back();
        if (expected == "\\")
            expected.clear();
        checkOutcome(words[5] == expected);
    }
    return 0;
}
