/*
 * Cuts a byte stream into lines and recognizes the ready record among them. OutputLines keeps the
 * unfinished text and the cut mark between calls, so it does not matter where one read ends and
 * the next begins; parseReadyRecord then looks at one line by itself.
 */
#include "tvx-gdb/launcher/GdbServerOutput.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/json/parse.hpp>

namespace gdb_launcher
{

void OutputLines::append(const char* data, std::size_t count, const Handler& handler)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        if (data[i] == '\n')
        {
            // A cut right before the line feed leaves no piece to hand on.
            if (mCut && mPending.empty())
                mCut = false;
            else
                handOn(handler);
            continue;
        }
        mPending += data[i];
        // A line of 70000 bytes goes out as a piece of 65536 and, at its line feed, one of 4464,
        // both marked as not whole.
        if (mPending.size() >= kMaxLineBytes)
        {
            // What follows continues the line: it is a piece too, up to its line feed.
            const std::string piece = std::move(mPending);
            // A moved-from string has no certain content, so it is emptied explicitly.
            mPending.clear();
            mCut = true;
            handler(piece, false);
        }
    }
}

void OutputLines::finish(const Handler& handler)
{
    if (!mPending.empty())
        handOn(handler);
}

void OutputLines::handOn(const Handler& handler)
{
    const bool whole = !mCut;
    // Trimming also takes the carriage return of a CR LF line end.
    if (whole)
        boost::algorithm::trim_right(mPending);
    const std::string line = std::move(mPending);
    mPending.clear();
    mCut = false;
    handler(line, whole);
}

namespace
{

bool integerIn(const boost::json::value* value, std::int64_t low, std::int64_t high, int& out)
{
    // A number in quotes or with a fraction is not an int64 and is refused.
    if (!value || !value->is_int64())
        return false;
    const std::int64_t number = value->get_int64();
    if (number < low || number > high)
        return false;
    out = static_cast<int>(number);
    return true;
}

} // namespace

bool parseReadyRecord(const std::string& line, ReadyRecord& record)
{
    boost::system::error_code code;
    const boost::json::value document = boost::json::parse(line, code);
    if (code || !document.is_object())
        return false;
    const auto& object = document.get_object();
    const auto* event = object.if_contains("event");
    if (!event || !event->is_string() || event->get_string() != "ready")
        return false;
    // Reset first, so that an unusable port or unit size reads as 0; the record still counts as
    // ready.
    record = ReadyRecord();
    integerIn(object.if_contains("port"), 1, 65535, record.port);
    integerIn(object.if_contains("lau_size"), 1, 2, record.lauInBytes);
    return true;
}

} // namespace gdb_launcher
