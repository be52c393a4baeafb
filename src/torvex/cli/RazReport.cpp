/*
 * Writes report documents to the report stream. JSON is serialised into a memory buffer first and
 * then takes the same way out as plain text, which adds the newline and flushes.
 */
#include "torvex/cli/RazReport.h"

#include "utils/ReservedStdout.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ostream>

namespace cli {

void printReportJson(RazCommandState& state, const rapidjson::Value& value)
{
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    printReportText(state, std::string(text.GetString(), text.GetSize()));
}

void printReportText(RazCommandState&, const std::string& text)
{
    std::ostream& out = reportStream();
    out << text << '\n';
    out.flush();
}

} // namespace cli
