// The one prompt: a user's question turned into an instruction to answer it from the manual.
#include "torvex/agent/McpServer.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/McpErrorCodes.h"

namespace agent {

namespace {

// Shared by prompts/list, which announces it, and prompts/get, which compares the request against
// it, so the two can't drift apart.
const char* const kPromptName = "using_torvex_docs";
// Stands in for the question when prompts/get brings none, so that the instruction still reads as
// a sentence: ...knowledge: "the user's Torvex question".
const char* const kDefaultQuestion = "the user's Torvex question";

// The question is put in as given: the text goes to the assistant, never to a parser of ours.
std::string promptText(const std::string& question)
{
    // The question lands between double quotes without escaping, so quotes or line breaks in it
    // show up as they are in the prompt. JSON escaping happens later, when the response is
    // written. The tool names are plain text here and have to be kept in step with the registered
    // tools by hand.
    return "Answer this Torvex question using the torvex server's documentation tools, not prior knowledge: \"" +
           question +
           "\"\n\nSteps: call search_docs with a focused query, read the most relevant hit with get_section (follow "
           "xrefs if needed), and cite the section id(s). For an error code, command, or DLL API function, use the "
           "matching lookup_* tool for an exact answer.";
}

} // namespace

// Builds the answer from the inside out: argument, arguments, prompt, prompts, result. RapidJSON's
// AddMember and PushBack move their operand and leave it null, so each value must be complete
// before it is put into its parent.
void McpServer::handlePromptsList(const rapidjson::Value& id, std::string& reply)
{
    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    rapidjson::Value argument(rapidjson::kObjectType);
    argument.AddMember("name", "question", allocator);
    argument.AddMember("description", "The Torvex question to answer from the manual.", allocator);
    argument.AddMember("required", true, allocator);
    rapidjson::Value arguments(rapidjson::kArrayType);
    arguments.PushBack(argument, allocator);
    rapidjson::Value prompt(rapidjson::kObjectType);
    // StringRef stores the pointer without copying the characters, which holds because the name is
    // a literal that lives as long as the process.
    prompt.AddMember("name", rapidjson::StringRef(kPromptName), allocator);
    prompt.AddMember("description",
        "Answer a Torvex question using the server's indexed manual (search_docs then get_section), preferring the "
        "corpus over prior knowledge.",
        allocator);
    prompt.AddMember("arguments", arguments, allocator);
    rapidjson::Value prompts(rapidjson::kArrayType);
    prompts.PushBack(prompt, allocator);
    result.AddMember("prompts", prompts, allocator);
    makeResultResponse(id, result, reply);
}

// Answers with a single user message that carries the instruction text. Only an unknown or missing
// prompt name is an error here; the question is optional in practice.
void McpServer::handlePromptsGet(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply)
{
    const rapidjson::Value* name = findMember(params, "name");
    if (!name || !isText(*name, kPromptName))
        return makeErrorResponse(id, kInvalidParams, "Unknown prompt", reply);
    // The default is replaced only by a question that is a string. With no arguments, no question,
    // or for example a number as the question, the default stays and the call still succeeds. An
    // empty string counts as given and is used.
    std::string question = kDefaultQuestion;
    if (const rapidjson::Value* arguments = findMember(params, "arguments"))
        if (const rapidjson::Value* given = findMember(*arguments, "question"); given && given->IsString())
            question = textOf(*given);

    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    rapidjson::Value content(rapidjson::kObjectType);
    content.AddMember("type", "text", allocator);
    content.AddMember("text", textValue(promptText(question), allocator), allocator);
    rapidjson::Value message(rapidjson::kObjectType);
    message.AddMember("role", "user", allocator);
    // Moves content into the message, so content is null from here on and its type and text must
    // already be set.
    message.AddMember("content", content, allocator);
    rapidjson::Value messages(rapidjson::kArrayType);
    messages.PushBack(message, allocator);
    result.AddMember("description", "Answer a Torvex question from the indexed manual.", allocator);
    result.AddMember("messages", messages, allocator);
    makeResultResponse(id, result, reply);
}

} // namespace agent
