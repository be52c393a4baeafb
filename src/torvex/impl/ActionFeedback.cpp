/*
 * Builds one compact JSON record list in memory and returns it as a string. Both texts pass
 * through validUtf8 on their way to the writer, which still does the JSON escaping.
 */
#include "torvex/impl/ActionFeedback.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// Loader texts come from plug-ins and devices: a byte that is no part of valid UTF-8 becomes U+FFFD, so
// that every record stays JSON that any reader accepts.
std::string validUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size)
    {
        // The lead byte gives the sequence length, its payload bits and the smallest code that
        // needs that length. A stray continuation byte such as 0x82 matches no pattern, so the
        // length stays 0 and the byte is invalid.
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        unsigned minimum = 0;
        unsigned code = 0;
        if (lead < 0x80)
            length = 1, code = lead;
        else if ((lead & 0xE0) == 0xC0)
            length = 2, code = lead & 0x1F, minimum = 0x80;
        else if ((lead & 0xF0) == 0xE0)
            length = 3, code = lead & 0x0F, minimum = 0x800;
        else if ((lead & 0xF8) == 0xF0)
            length = 4, code = lead & 0x07, minimum = 0x10000;
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k)
        {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Well-formed bits are not enough: C0 80 decodes to 0, below the two-byte minimum 0x80,
        // and ED A0 80 decodes to the surrogate 0xD800. Both are refused.
        valid = valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (valid)
        {
            out.append(text, i, length);
            i += length;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so valid text after a broken sequence survives: E2 82 41
            // gives two U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

void writeText(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text)
{
    const std::string valid = validUtf8(text);
    writer.String(valid.data(), rapidjson::SizeType(valid.size()));
}

} // namespace

std::string actionFeedback(const std::string& text, double progress, const std::string& error, std::optional<bool> link)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    writer.StartObject();
    writer.Key("key");
    writer.String("action_feedback");
    writer.Key("val");
    writer.StartObject();
    writer.Key("text");
    writeText(writer, text);
    writer.Key("progress");
    writer.Double(progress);
    writer.Key("error");
    writeText(writer, error);
    // Tests whether a value is present, not what it is: a `link` of false is still written.
    if (link)
    {
        writer.Key("link");
        writer.Bool(*link);
    }
    writer.EndObject();
    writer.EndObject();
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}
