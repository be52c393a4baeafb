#include "torvex/host/EngineFeedback.h"

#include "image/JsonParse.h"

namespace host {

namespace {

bool readElement(const rapidjson::Value& element, bool fractionOnly, FeedbackElement& out)
{
    if (!element.IsObject())
        return false;
    const auto key = element.FindMember("key");
    const auto val = element.FindMember("val");
    if (key == element.MemberEnd() || !key->value.IsString() || val == element.MemberEnd() || !val->value.IsObject())
        return false;
    if (std::string(key->value.GetString(), key->value.GetStringLength()) != "action_feedback")
        return false;

    const rapidjson::Value& record = val->value;
    const auto text = record.FindMember("text");
    const auto error = record.FindMember("error");
    const auto progress = record.FindMember("progress");
    if (text == record.MemberEnd() || !text->value.IsString() || error == record.MemberEnd() ||
        !error->value.IsString() || progress == record.MemberEnd() || !progress->value.IsNumber())
        return false;
    // The parser keeps a number written with a fraction or an exponent as a double, an integer as an int.
    if (fractionOnly && !progress->value.IsDouble())
        return false;
    out.text.assign(text->value.GetString(), text->value.GetStringLength());
    out.error.assign(error->value.GetString(), error->value.GetStringLength());
    out.progress = progress->value.GetDouble();
    const auto link = record.FindMember("link");
    out.link = link != record.MemberEnd() && link->value.IsBool() && link->value.GetBool();
    return true;
}

} // namespace

std::vector<FeedbackElement> readFeedbackElements(const std::string& feedback, bool fractionOnly)
{
    std::vector<FeedbackElement> elements;
    // A raw NUL is never part of a JSON text; the parser would take it for the end and ignore what follows.
    if (feedback.find('\0') != std::string::npos)
        return elements;
    rapidjson::Document document;
    if (!parseJson(document, feedback) || !document.IsArray())
        return elements;
    for (const auto& value : document.GetArray())
    {
        FeedbackElement element;
        if (!readElement(value, fractionOnly, element))
            break;
        elements.push_back(std::move(element));
    }
    return elements;
}

} // namespace host
