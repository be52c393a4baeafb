// verify_raz: whether an RAZ package is signed, whether its signature verifies against the caller's key,
// and which protection its container states. It reads the file only: no passphrase, nothing deciphered.
#include "torvex/agent/tools/EngineTools.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/FileArgument.h"
#include "torvex/agent/ToolSchemas.h"
#include "hex/SynchronizedRazIo.h"
#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>

namespace agent {

namespace {

const char* const kVerifyRazDescription =
    "Verify the integration signature of an RAZ file (read-only, signature only -- no passphrase needed). "
    "Reports whether the file is signed and whether the signature is valid, and which method protects the "
    "payload. An unsigned file without a passphrase is also checked against its payload checksum, and a corrupt "
    "payload is reported as such.";

// Combines two independent reads of the same path: the engine judges the signature, then a
// SynchronizedRazIo reader states the protection. Neither result stops the other, so a file with a
// bad signature still has its protection reported. Both go into a structured object and into one
// line of text.
void toolVerifyRaz(Torvex& engine, const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    // A missing argument and one of another type get the same answer, a text result flagged as an
    // error, and the engine is not called.
    const rapidjson::Value* file = findMember(arguments, "raz_file");
    if (!file || !file->IsString())
    {
        McpServer::makeTextResult(id, "verify_raz requires a string 'raz_file'.", true, reply);
        return;
    }
    const std::string path = textOf(*file);
    // An empty refusal means the path was accepted; otherwise its text becomes the argument error
    // sent back.
    const std::string refusal = fileArgumentRefusal("raz_file", path, "Pass the path of the .raz file itself.");
    if (!refusal.empty())
        return McpServer::makeArgumentError(id, refusal, reply);
    // The key is optional, so nothing is checked here. Which key was used comes back from the
    // engine in keySource.
    const std::string key = textMember(arguments, "public_key");

    std::string keySource;
    bool isSigned = false;
    std::string message;
    // The call also fills keySource, isSigned and message. Comparing with zero yields a real bool,
    // which signature_valid needs to appear as a JSON boolean.
    const bool valid = engine.verifyRazSignature(path, key, keySource, isSigned, message) != 0;

    std::string protection;
    std::string protectionError;
    bool protectionRead = false;
    {
        // The inner block ends the reader's life before the reply is built, so its lastError is
        // copied to protectionError while the reader still exists.
        SynchronizedRazIo reader(path);
        SynchronizedRazIo::IoError_t error = SynchronizedRazIo::IoOk;
        protectionRead = reader.getProtection(protection, &error);
        if (!protectionRead)
            protectionError = reader.lastError;
    }

    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("signed", isSigned, allocator);
    structured.AddMember("signature_valid", valid, allocator);
    structured.AddMember("key_source", textValue(keySource, allocator), allocator);
    structured.AddMember("message", textValue(message, allocator), allocator);
    std::string text;
    // Exactly one of protection and protection_error is added, so a client can tell the two cases
    // apart by which field is present.
    if (protectionRead)
    {
        structured.AddMember("protection", textValue(protection, allocator), allocator);
        // The engine's message comes first as its own sentence: with message "M." and protection
        // "aes2" the text is "M. Payload protection: aes2."
        text = (boost::format("%1% Payload protection: %2%.") % message % protection).str();
    }
    else
    {
        structured.AddMember("protection_error", textValue(protectionError, allocator), allocator);
        text = (boost::format("%1% The payload protection could not be read. %2%") % message % protectionError).str();
    }
    // An invalid or missing signature and an unreadable file are findings, not failures of the tool.
    McpServer::makeToolResult(id, text, structured, false, reply);
}

// Only raz_file is listed as required, which matches toolVerifyRaz: it refuses a call without the
// path but accepts one without public_key.
rapidjson::Document verifyRazInputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("raz_file", schemaProperty("string", "Path to the .raz file to check.", allocator),
        allocator);
    properties.AddMember("public_key",
        schemaProperty("string",
            "Optional integration public key to verify against, as base64 X.509 SubjectPublicKeyInfo (RSA or "
            "Ed25519).",
            allocator),
        allocator);
    return objectInputSchema(properties, {"raz_file"});
}

// The property names must stay equal to the member names toolVerifyRaz adds, since clients read
// the structured result by this schema.
rapidjson::Document verifyRazOutputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("signed", schemaProperty("boolean", "Whether the RAZ carries a signature.", allocator),
        allocator);
    properties.AddMember("signature_valid",
        schemaProperty("boolean", "Whether the signature verifies against the integration public key.", allocator),
        allocator);
    // Kept in a variable because the enum list has to be added to it. AddMember moves its value
    // and leaves the source null, so the enum must go in before keySource is handed to properties.
    rapidjson::Value keySource = schemaProperty("string",
        "Where the verifying key came from: \"provided\" when public_key was given, \"none\" when no key was "
        "available.",
        allocator);
    // These are the values a client may expect in key_source; another source reported by the
    // engine would need an entry here.
    rapidjson::Value values(rapidjson::kArrayType);
    values.PushBack("provided", allocator);
    values.PushBack("none", allocator);
    keySource.AddMember("enum", values, allocator);
    properties.AddMember("key_source", keySource, allocator);
    properties.AddMember("message", schemaProperty("string", "Human-readable detail.", allocator), allocator);
    properties.AddMember("protection",
        schemaProperty("string",
            "The protection method the container states, which the signature does not cover: \"none\", \"aes2\", "
            "\"aes\" or \"legacy\". Reading it takes no passphrase, so the payload tag of an aes2 container is NOT "
            "verified here and a file could carry the label without the protection; only a load with the "
            "passphrase settles that. Absent when the container cannot be read, in which case protection_error "
            "states why.",
            allocator),
        allocator);
    properties.AddMember("protection_error",
        schemaProperty("string", "Why the payload protection could not be read. Absent when it could.", allocator),
        allocator);
    return objectOutputSchema(properties);
}

} // namespace

// Ties the description, both schemas and the handler to one tool name, the same name the handler
// uses in its own error text.
void addRazTool(McpServer& server, Torvex* engine)
{
    server.addTool(engineTool("verify_raz", kVerifyRazDescription, verifyRazInputSchema(), verifyRazOutputSchema(),
        false, engine, toolVerifyRaz));
}

} // namespace agent
