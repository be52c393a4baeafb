#pragma once

#include <rapidjson/document.h>

#include <string>

// The system's JSON unit: the one parse function, the object parse, and compact text.
//
// The one JSON parse function of the system. Texts arrive from packages, target files and peers, so the
// parser is iterative (no recursion per nesting level) and a text nested deeper than kMaxJsonDepth levels
// does not parse: no recursive writer or walker ever sees it.
constexpr unsigned kMaxJsonDepth = 1000;

// Parses `text` into `document`; false (and `document` holds a parse error or is null) when it is not
// JSON or nests deeper than `maxDepth` levels (at most kMaxJsonDepth; a smaller bound suits formats that
// never nest far).
bool parseJson(rapidjson::Document& document, const std::string& text, unsigned maxDepth = kMaxJsonDepth);
bool parseJson(rapidjson::Document& document, const char* text, size_t length, unsigned maxDepth = kMaxJsonDepth);

// The strict form for texts that must be exactly one JSON text in UTF-8 (protocol messages, documents
// that are echoed back): like parseJson, and refused besides when the text holds a NUL byte (the parser
// would take it for the end) or a string or member name is not valid UTF-8 once its escapes are read
// (raw bytes or escaped lone surrogates), so nothing parsed can be written out as invalid text. A refusal
// leaves `document` null and, when `why` is given, the reason there (for a message that adds its own full
// stop).
bool parseStrictJson(rapidjson::Document& document, const std::string& text, unsigned maxDepth = kMaxJsonDepth,
    std::string* why = nullptr);

// Parses `text` like parseJson; true only when the root is an object.
bool parseJsonObject(rapidjson::Document& document, const std::string& text);

// A JSON value as compact text (no white space between tokens).
std::string toCompactJson(const rapidjson::Value& value);

// Why parseJson refused a text, for a message that adds its own full stop: the parser's description
// without its full stop and the offset where it stopped, or the limit the text broke.
std::string jsonErrorText(const rapidjson::Document& document);
