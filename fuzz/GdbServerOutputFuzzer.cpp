// What a GDB server writes, as the launcher takes it apart, and the command text that starts it. Whatever
// comes in, no line or piece is longer than the cap, a piece is never taken for a ready record, a ready
// record's port and unit size stay in their ranges, and the command's words never hold more text than the
// command.
#include "tvx-gdb/launcher/GdbServerCommand.h"
#include "tvx-gdb/launcher/GdbServerOutput.h"
#include "tvx-gdb/launcher/UnsignedText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void checkOutput(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

// Byte 0 chooses the size of the reads the output arrives in; the rest is the server's output, also taken
// as a command text and as a number's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] * 97;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    gdb_launcher::OutputLines lines;
    std::size_t handed = 0;
    const auto onLine = [&handed](const std::string& line, bool whole)
    {
        checkOutput(line.size() <= gdb_launcher::kMaxLineBytes);
        handed += line.size();
        gdb_launcher::ReadyRecord record;
        if (whole && gdb_launcher::parseReadyRecord(line, record))
            checkOutput(record.port >= 0 && record.port <= 65535 && record.lauInBytes >= 0 && record.lauInBytes <= 2);
    };
    for (std::size_t at = 0; at < text.size(); at += chunk)
        lines.append(text.data() + at, std::min(chunk, text.size() - at), onLine);
    lines.finish(onLine);
    checkOutput(handed <= text.size());

    std::size_t letters = 0;
    for (const auto& word : gdb_launcher::splitCommandLine(text))
    {
        checkOutput(!word.empty() || text.find('"') != std::string::npos);
        letters += word.size();
    }
    checkOutput(letters <= text.size());
    gdb_launcher::ServerCommand parsed;
    if (gdb_launcher::parseServerCommand(text, "/nonexistent", parsed))
        checkOutput(!parsed.program.empty() && !parsed.words.empty());

    unsigned long long value = 7;
    if (!parseUnsignedText(text, 4294967295ull, value))
        checkOutput(value == 7);
    else
        checkOutput(value <= 4294967295ull);
    return 0;
}
