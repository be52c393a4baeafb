/*
 * Checks a JSON parameter message against the caller's rule list and builds the confirmation that
 * answers it. applyParameterMessage runs a rule's apply step only after the payload, the name and
 * the value's kind have passed, and that step's result becomes its own. Applying and answering are
 * separate: the caller passes the outcome on as `accepted`.
 */
#include "comm/packet/ParameterMessage.h"

#include "comm/bridge/OwnerSteps.h"
#include "image/JsonParse.h"

#include <algorithm>

namespace
{
bool hasKind(const rapidjson::Value& value, ParameterKind kind)
{
    switch (kind)
    {
    case ParameterKind::Integer:
        // IsInt64 is false for numbers above the signed range, so IsUint64 is needed to admit
        // those. An apply step that stores a narrower type must check the range itself.
        return value.IsInt64() || value.IsUint64();
    case ParameterKind::String:
        return value.IsString();
    case ParameterKind::Boolean:
        return value.IsBool();
    case ParameterKind::Array:
        return value.IsArray();
    case ParameterKind::Object:
        return value.IsObject();
    }
    return false;
}
} // namespace

bool applyParameterMessage(const std::string& payload, const std::vector<ParameterRule>& rules)
{
    rapidjson::Document message;
    if (!parseJson(message, payload) || !message.IsObject())
    {
        return false;
    }
    const rapidjson::Value& object = message;
    const auto param = object.FindMember("param");
    const auto value = object.FindMember("value");
    if (param == object.MemberEnd() || !param->value.IsString() || value == object.MemberEnd())
    {
        return false;
    }
    const std::string name(param->value.GetString(), param->value.GetStringLength());
    // The first match wins, so a second rule with the same name would never be reached.
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const ParameterRule& r) { return r.name == name; });
    if (rule == rules.end() || !hasKind(value->value, rule->kind) || rule->apply.empty())
    {
        return false;
    }
    return rule->apply(value->value);
}

boost::shared_ptr<PacketDataUnit> parameterConfirmation(const PacketDataUnit& request, bool accepted)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterConfirmation,
                                             accepted ? PacketDataUnit::Ok : PacketDataUnit::Error, request.mTA,
                                             request.mSA);
}

void postParameterConfirmation(boost::asio::io_context& io, const PacketDataUnit& request, bool accepted,
                               PacketHandler handler)
{
    // The confirmation is built before the step is posted, so the step needs nothing of `request`
    // later.
    postOwnerStep(io, [handler = std::move(handler), answer = parameterConfirmation(request, accepted)]()
                  { handler(boost::system::error_code(), answer); });
}
