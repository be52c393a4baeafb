// Monitor commands (qRcmd): the command split into words, each command's console text and outcome, and the
// console output sent ahead of the final reply.
#include "gdb/server/GdbServerCommands.h"

#include <algorithm>

namespace
{

// Console output packets carry 1 + 2 * 503 characters: within the announced packet size.
constexpr std::size_t kConsolePiece = 0x1F7;

const char* const kNotHex = "Malformed command: the qRcmd argument is not pairs of hex digits.\n";
const char* const kBadEscape =
    "Malformed command: a backslash escapes only '\\', '\"' or 'n'; write '\\\\' for a backslash.\n";
const char* const kErrorState = "The target is in an error state; a reset recovers it.";
const char* const kNoStepOver = "Unable to step over the breakpoint at the PC.";

} // namespace

bool GdbServerCommands::tokenizeRemoteCommandString(const std::string& text, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool quoted = false;
    const auto endWord = [&]
    {
        // Runs of spaces, and a pair of quotes with nothing inside, leave the word empty and add
        // nothing to the list.
        if (!word.empty())
            words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word.
        word.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\\')
        {
            // A backslash at the very end yields a zero character, which matches none of the
            // accepted escapes and is refused.
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (next != 'n' && next != '"' && next != '\\' && next != ' ')
            {
                words.clear();
                return false;
            }
            // The escaped character goes straight into the word and is then skipped, so an escaped
            // quote does not open or close quoting and an escaped space does not split. This holds
            // inside quotes too.
            word.push_back(next == 'n' ? '\n' : next);
            ++i;
        }
        else if (c == '"')
            quoted = !quoted;
        else if (c == ' ' && !quoted)
            endWord();
        else
            word.push_back(c);
    }
    // An unterminated quote is no error: the rest of the text ends the last word.
    endWord();
    return true;
}

// Decodes the hex argument, splits it and runs it: qRcmd,68616c74 is the command halt. Failures at
// any stage put their explanation into console and give E01.
std::string GdbServerCommands::answerMonitor(const boost::shared_ptr<GdbTransaction>& transaction)
{
    std::string command;
    std::string console;
    std::vector<std::string> words;
    bool success = false;
    // answerFromTable calls this just for packets that start with qRcmd, so cutting off that
    // prefix stays within the string.
    if (!hexDecode(transaction->request.substr(std::string("qRcmd,").size()), command))
        console = kNotHex;
    else if (!tokenizeRemoteCommandString(command, words))
        console = kBadEscape;
    else if (words.empty())
        console = "Empty command.\n";
    else
        success = runMonitorCommand(words, console);
    // The text has to go out first: GDB prints O packets while it waits and takes OK or E01 as the
    // end of the command.
    sendConsoleOutput(transaction, console);
    return success ? "OK" : "E01";
}

void GdbServerCommands::sendConsoleOutput(const boost::shared_ptr<GdbTransaction>& transaction,
                                          const std::string& text)
{
    if (!mOpen)
        return;
    // 1200 bytes go out as pieces of 503, 503 and 194. Empty text sends no packet at all.
    for (std::size_t start = 0; start < text.size(); start += kConsolePiece)
    {
        // Each piece gets a transaction of its own for the same session, which leaves the reply of
        // the original one free for the final answer.
        auto piece =
            GdbTransaction::getSharedInstance(transaction->request, transaction->session.lock(), transaction->sessionId);
        const std::size_t end = std::min(text.size(), start + kConsolePiece);
        piece->reply.push_back('O');
        appendHexBytes(piece->reply, reinterpret_cast<const std::uint8_t*>(text.data()) + start, end - start);
        mServer.putPacket(piece, 0);
    }
}

bool GdbServerCommands::runMonitorCommand(const std::vector<std::string>& words, std::string& console)
{
    const std::string& command = words[0];
    if (command == "status")
    {
        console = getStatusString();
        return true;
    }
    if (command == "status-json")
    {
        console = getStatusJson();
        return true;
    }
    if (command == "reset")
    {
        // Forgotten before the attempt, so the old stop reason is gone even when the reset fails.
        // The run commands clear it after success instead.
        mLastStop.clear();
        if (!target().reset())
        {
            console = describeEmulatorError("Failed to reset target");
            return false;
        }
        console = "Target reset.";
        return true;
    }
    if (command == "halt")
    {
        if (!target().halt())
        {
            console = describeEmulatorError("Failed to halt target");
            return false;
        }
        // halt can report success while the target sits in an error state, so the state is asked
        // for separately.
        if (target().getState() == EmuPort::StateError)
        {
            console = kErrorState;
            return false;
        }
        console = "Target halted.";
        return true;
    }
    if (command == "resume" || command == "run")
        return monitorResume(console);
    if (command == "run-free")
    {
        if (!startMonitorRun(true, console))
            return false;
        mLastStop.clear();
        console = "Target free running.";
        return true;
    }
    if (command == "set")
        return monitorSet(words, console);
    if (command == "get")
    {
        std::string value;
        // A missing name and an unknown one both fall through to the false below; a found value
        // alone returns true.
        if (words.size() < 2)
            console = "Incomplete command.";
        else if (target().getInfo(words[1], value))
        {
            console = value;
            return true;
        }
        else
            console = "No such info.";
        return false;
    }
    console = "Unknown command: " + command + "\n";
    return false;
}

// A monitor run answers at once: it starts no polling and sends no stop reply.
bool GdbServerCommands::startMonitorRun(bool freeRunning, std::string& console)
{
    bool stepped = false;
    // Running from a trap at the PC would hit it again at once, so it is stepped over first.
    // startContinue checks the stepped flag for a stop reached by that step; a monitor run has no
    // stop to report and leaves it unread.
    if (!stepOverTrapAtPc(stepped))
    {
        console = kNoStepOver;
        return false;
    }
    if (!(freeRunning ? target().runFree() : target().run()))
    {
        console = describeEmulatorError(freeRunning ? "Run-free command failed" : "Resume failed");
        return false;
    }
    return true;
}

bool GdbServerCommands::monitorResume(std::string& console)
{
    // Counts as success, and the last stop reason stays as it was.
    if (target().getState() == EmuPort::StateRunning)
    {
        console = "The target is already running.";
        return true;
    }
    if (!startMonitorRun(false, console))
        return false;
    // A run that was accepted can still leave the target in an error state. The stop reason is
    // cleared after this check, so a failed resume keeps it.
    if (target().getState() == EmuPort::StateError)
    {
        console = kErrorState;
        return false;
    }
    mLastStop.clear();
    console = "Target resumed.";
    return true;
}

bool GdbServerCommands::monitorSet(const std::vector<std::string>& words, std::string& console)
{
    // Needs set, a key and a value. Words after the third are ignored, so a value with spaces has
    // to be quoted.
    if (words.size() < 3)
    {
        console = "Incomplete command.";
        return false;
    }
    const std::string& key = words[1];
    // The target must first report a current value for the key; if it has none, the command ends
    // before the breakpoints are touched. Their removal comes before setParameter, while the CPU
    // they were placed on is still the selected one.
    if (key == "core" || key == "ap")
    {
        std::string current;
        if (!target().getInfo(key, current) || current.empty())
        {
            console = "This target has no selectable '" + key + "'; its target script reports none.";
            return false;
        }
        // Breakpoints and watchpoints belong to the CPU they were placed on.
        removeAllBreakpoints();
    }
    std::string message;
    if (target().setParameter(key, words[2], message))
    {
        console = message;
        return true;
    }
    // The target's own message is preferred; the general text fills in when it gave none.
    console = message.empty() ? "Set failed." : message;
    return false;
}
