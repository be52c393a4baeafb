#pragma once

#include <cstddef>
#include <functional>
#include <string>

// What a GDB server writes on its two output streams, taken apart: lines, and the ready record among them.
namespace gdb_launcher
{

// The longest line kept whole; a longer one is handed on in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Gathers the bytes of one stream into lines, without the line feed and trailing white space. A line that
// reaches kMaxLineBytes without a line feed goes out in pieces (`whole` false, nothing trimmed), its end
// included, so that a server writing without line feeds holds no more than that.
class OutputLines
{
public:
    using Handler = std::function<void(const std::string& line, bool whole)>;

    void append(const char* data, std::size_t count, const Handler& handler);
    // The rest at the end of the stream, as a last line.
    void finish(const Handler& handler);

private:
    // The pending text as a line, or as the last piece of a cut one.
    void handOn(const Handler& handler);

    std::string mPending;
    // The pending text continues a line already cut.
    bool mCut = false;
};

struct ReadyRecord
{
    // 0 when the record has none usable (missing, not an integer, or no port or unit size).
    int port = 0;
    int lauInBytes = 0;
};

// True when `line` is the JSON object whose "event" is "ready". "port" is taken when it is an integer from 1
// to 65535, "lau_size" when it is 1 or 2.
bool parseReadyRecord(const std::string& line, ReadyRecord& record);

} // namespace gdb_launcher
