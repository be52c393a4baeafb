#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The fixed values of a reproducible key-provisioning certificate, read from mkkpcert's test-vectors file.
// An empty value fixes nothing.
namespace cli {

struct KpCertVectors
{
    std::vector<uint8_t> serial; // unsigned, most significant byte first
    std::string notBefore;       // UTCTime text, YYMMDDHHMMSSZ
    std::string notAfter;
};

struct KpTestVectors
{
    KpCertVectors primary;
    KpCertVectors secondary;
    std::map<std::string, std::vector<uint8_t>> ivs;           // field name -> IV
    std::map<std::string, std::vector<uint8_t>> randomStrings; // field name -> random string
};

// Deepest nesting the file may have; it needs three levels.
constexpr unsigned kTestVectorsMaxDepth = 32;

// Reads the JSON object of the file at `path` into `record` (which may be partly filled on failure).
bool readTestVectors(const std::string& path, KpTestVectors& record, std::string& error);
// The same for the file's text; `path` only names it in messages.
bool readTestVectorsText(const std::string& text, const std::string& path, KpTestVectors& record, std::string& error);

// A missing member leaves `text` as it is; a string member sets it; any other member fails with
// "'<name>' is not a string.".
bool textMember(const rapidjson::Value& object, const char* name, std::string& text, std::string& error);
// A missing member leaves `bytes` as it is; a hexadecimal string member sets it; any other member fails
// with "'<name>' is not a hexadecimal string.".
bool hexMember(const rapidjson::Value& object, const char* name, std::vector<uint8_t>& bytes, std::string& error);

} // namespace cli
