// How the GDB tool runner reads a finished run: tvx-gdb's result document, the diagnostics from standard
// error, and the message that explains an exit status.
#include "torvex/agent/gdb/GdbToolRunner.h"

#include "image/JsonParse.h"
#include "torvex/host/GdbExitStatus.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <functional>
#include <string_view>

namespace agent
{

namespace
{

// Built once because four messages below quote the limit.
const std::string kLimitText = std::to_string(GdbToolRunner::kCaptureLimit);

// Calls `each` with every line of `text`, split at line feeds (the piece after the last one included).
void forEachLine(const std::string& text, const std::function<void(std::string_view)>& each)
{
    // Text with n line feeds gives n + 1 calls: "a\n" gives "a" and then an empty piece, and empty
    // text gives one empty piece. The views point into `text`, so a callback has to copy what it
    // wants to keep.
    std::size_t at = 0;
    for (;;)
    {
        const std::size_t end = text.find('\n', at);
        each(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return;
        at = end + 1;
    }
}

// Lines of TI's emulation software that tell the user nothing.
bool isNoise(std::string_view line)
{
    for (const std::string_view noise : {"Bootfile not found", "Duplicate configuration", "Duplicate load method"})
        if (line.find(noise) != std::string_view::npos)
            return true;
    return false;
}

std::string textOf(const rapidjson::Value& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

// A missing member and one of another type both give nullptr. `object` must be a JSON object, and
// the pointer leads into it, so it is good only while that document stays in place.
const rapidjson::Value* textMember(const rapidjson::Value& object, const char* name)
{
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? &member->value : nullptr;
}

} // namespace

void GdbToolRunner::RunOutcome::reset()
{
    *this = RunOutcome();
}

// Keeps the tail of a long log, not its head. The limit applies after noise and outer blanks are
// gone, and the "..." comes on top of it, so the answer can be three bytes longer than
// kDiagnosticsLimit.
std::string GdbToolRunner::filterServerLog(const std::string& text)
{
    std::string kept;
    forEachLine(text,
                [&kept](std::string_view line)
                {
                    if (isNoise(line))
                        return;
                    kept.append(line);
                    kept += '\n';
                });
    boost::algorithm::trim(kept);
    if (kept.size() <= kDiagnosticsLimit)
        return kept;
    // Never from the middle of a UTF-8 sequence.
    std::size_t cut = kept.size() - kDiagnosticsLimit;
    // UTF-8 continuation bytes have the form 10xxxxxx. The cut moves forwards past them, so a cut
    // that lands on the second byte of C3 A9 drops the whole character and the tail only gets
    // shorter.
    while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80)
        ++cut;
    return "..." + kept.substr(cut);
}

// Each match overwrites the one before, so "Error: a\nError: b" gives "b"; no match gives an empty
// text. A bare "Error: " loses its blank in the trim, no longer matches, and leaves an earlier
// answer standing.
std::string GdbToolRunner::lastErrorLine(const std::string& text)
{
    std::string answer;
    forEachLine(text,
                [&answer](std::string_view line)
                {
                    const std::string trimmed = boost::algorithm::trim_copy(std::string(line));
                    if (boost::algorithm::starts_with(trimmed, "Error: "))
                        answer = trimmed.substr(7);
                });
    return answer;
}

// Works from what `outcome` already holds: exitCode, layer, diagnostics, traceback, targetHint and
// command must be set before the call. It fills exitMeaning and error.
void GdbToolRunner::describeFailure(const std::string& detail, RunOutcome& outcome)
{
    const bool server = outcome.layer == "server";
    const std::string program = server ? "tvx-gdb-server" : "tvx-gdb";
    // The caller's detail wins; the diagnostics are searched only without one. The full stop added
    // next lets the fixed advice follow as a new sentence: "no probe" becomes "no probe."
    std::string why = detail.empty() ? lastErrorLine(outcome.diagnostics) : detail;
    if (!why.empty() && why.back() != '.')
        why += '.';

    std::string message;
    switch (outcome.exitCode)
    {
    case 2:
        message = program + " rejected its command line: " + why;
        if (server && outcome.targetHint)
            message += " Check 'target' against list_targets.";
        break;
    case 5:
        message = server ? "Connection error: " + why +
                               " tvx-gdb-server could not attach to the target. Check the debug probe with list_ports "
                               "(cabling, power, serial number) and the 'target' name with list_targets."
                         : "Connection error: " + why +
                               " tvx-gdb could not reach the GDB server. Check that any 'port' or 'session_id' names "
                               "a server that is still running; for a one-shot call the diagnostics show why the "
                               "server did not come up.";
        break;
    case 6:
        message = "Target error: " + why +
                  " The target rejected the operation, e.g. a protected or invalid address, or a run-control command "
                  "in the wrong state.";
        break;
    case 7:
        message = "Script error: " + why;
        // The line feeds of the traceback become "; " so that it stays within the one line of the
        // message.
        if (!outcome.traceback.empty())
            message += " Lua traceback: " + boost::algorithm::replace_all_copy(outcome.traceback, "\n", "; ") + ".";
        break;
    case 16:
        message = "EmuPack error: " + why + " Configure the TI EmuPack path with set_ccs_base_path.";
        break;
    case 17:
        message = "The GDB server port is already in use: " + why +
                  " Stop the process holding it, or pass 'port' to reuse the server that is listening there.";
        break;
    case 130:
        message = "The GDB run was interrupted.";
        break;
    default:
        message = "The GDB run failed: " + why;
        break;
    }

    // The status is looked up for the program that returned it, client or server. The lookup can
    // give a null pointer for a status it does not know, which must be replaced before it becomes
    // text.
    const char* meaning =
        gdbexit::meaningOf(server ? gdbexit::Program::server : gdbexit::Program::client, outcome.exitCode);
    outcome.exitMeaning = meaning ? meaning : "not a status this process documents";
    message +=
        "\nExit status " + std::to_string(outcome.exitCode) + " from " + program + ": " + outcome.exitMeaning + ".";
    if (!outcome.command.empty())
        message += "\nCommand: " + outcome.command;
    outcome.error = message;
}

// True only for a run that ended in time with status 0, uncut standard output and a JSON object on
// it. The caller must hand over a fresh `outcome` with its command filled in: nothing is reset
// here, and the error texts quote the command.
bool GdbToolRunner::readClientRun(const subprocess::SubprocessRunner::Result& run, int timeoutMs, RunOutcome& outcome)
{
    outcome.hasExitCode = true;
    outcome.timedOut = run.timedOut;
    outcome.exitCode = run.exitCode;
    outcome.layer = "client";
    // Filtering comes before the notice below is put in front; the other way round, the shortening
    // to the tail could cut the notice away.
    outcome.diagnostics = filterServerLog(run.stderrText);
    if (run.stderrTruncated)
        outcome.diagnostics = "stderr was cut at " + kLimitText +
                              " bytes, the most a run captures; these lines end the captured part, not the log.\n" +
                              outcome.diagnostics;

    // Checked before anything is parsed, so after a timeout neither the document nor the exit
    // status is interpreted.
    if (run.timedOut)
    {
        const std::string hint =
            run.stdoutTruncated || run.stderrTruncated
                ? "The run wrote more than " + kLimitText +
                      " bytes, the most a run captures, so its document would be cut even if it finished. Narrow "
                      "what the command reports; a longer 'timeout_ms' does not help."
                : std::string("Raise 'timeout_ms', or check that the target and probe are responsive.");
        outcome.error = "The GDB run did not finish within " + std::to_string(timeoutMs) + " ms and was terminated. " +
                        hint + "\nCommand: " + outcome.command;
        return false;
    }

    std::string detail;
    rapidjson::Document document;
    // Output that is not JSON, or is JSON but not an object, leaves outcome.document null, and the
    // last check of this method relies on that.
    if (parseJson(document, run.stdoutText) && document.IsObject())
    {
        const auto result = document.FindMember("result");
        // A deep copy into the result's own allocator, so it does not depend on the document that
        // is moved away below.
        if (result != document.MemberEnd())
            outcome.result.CopyFrom(result->value, outcome.result.GetAllocator());
        if (const auto* error = textMember(document, "error"))
            detail = textOf(*error);
        // The document can name the layer that failed. With "server" here, describeFailure words
        // the message for tvx-gdb-server and looks the status up in the server's table.
        if (const auto* layer = textMember(document, "layer"))
            outcome.layer = textOf(*layer);
        if (const auto* traceback = textMember(document, "traceback"))
            outcome.traceback = textOf(*traceback);
        // Comes last because the member pointers above lead into `document`; their texts have been
        // copied by now.
        outcome.document = std::move(document);
    }

    // Comes before the exit status, so a cut document is refused even when the run ended with 0.
    // Whatever could be parsed stays in `outcome`.
    if (run.stdoutTruncated)
    {
        outcome.error = "The GDB run wrote more than " + kLimitText +
                        " bytes, the most a run captures, so its document is incomplete. Narrow what the command "
                        "reports.\nCommand: " +
                        outcome.command;
        return false;
    }
    if (run.exitCode != 0)
    {
        describeFailure(detail, outcome);
        return false;
    }
    // Reached only with status 0: a failing run without a document is explained from its
    // diagnostics instead.
    if (outcome.document.IsNull())
    {
        outcome.error =
            "The GDB run finished with a success status but reported no JSON document.\nCommand: " + outcome.command;
        return false;
    }
    return true;
}

} // namespace agent
