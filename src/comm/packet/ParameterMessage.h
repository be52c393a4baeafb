#pragma once

#include "comm/packet/PacketAdapter.h"
#include "comm/units/PacketDataUnit.h"

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <rapidjson/document.h>
#include <string>
#include <vector>

// Parameter messages: a ChangeParameterRequest whose payload is {"param": name, "value": value}. Each packet
// adapter lists its parameters as rules; a message is accepted only when it parses, names a listed
// parameter, carries a value of that parameter's JSON kind, and the rule's apply step takes the value.

enum class ParameterKind
{
    Integer, // a JSON number without fraction or exponent
    String,
    Boolean,
    Array,
    Object,
};

struct ParameterRule
{
    std::string name;
    ParameterKind kind;
    // Applies a value of the right kind; true when it was taken (stored, or accepted by the port).
    boost::function<bool(const rapidjson::Value&)> apply;
};

// Parses the payload, finds the named rule, checks the value's kind and applies it. False, with nothing
// changed, when any step fails.
bool applyParameterMessage(const std::string& payload, const std::vector<ParameterRule>& rules);

// The answer to a parameter message: a ChangeParameterConfirmation with the request's addresses, no payload,
// and result Ok or Error.
boost::shared_ptr<PacketDataUnit> parameterConfirmation(const PacketDataUnit& request, bool accepted);

// Hands the answer to the handler with a success code from a step on `io`.
void postParameterConfirmation(boost::asio::io_context& io, const PacketDataUnit& request, bool accepted,
                               PacketHandler handler);
