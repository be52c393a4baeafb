#pragma once

#include <botan/secmem.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

// Reading the members of a token-capable AES specification. Every reader leaves the parsed value as it
// was; the wiper clears the whole document at the end.
namespace aespkcs11 {

// The low eight bits of each element; false when an element is not an integer.
bool integerBytes(const rapidjson::Value& array, Botan::secure_vector<uint8_t>& bytes);

// Hexadecimal text (white space ignored); false when it does not decode.
bool hexBytes(const rapidjson::Value& text, Botan::secure_vector<uint8_t>& bytes);

// Overwrites every string of the document with zeros and every number with 0, whatever happens to the
// document afterwards: the specification may carry a PIN, a passphrase or key bytes.
class DocumentWiper
{
public:
    explicit DocumentWiper(rapidjson::Value& root) : mRoot(root) {}
    ~DocumentWiper();
    DocumentWiper(const DocumentWiper&) = delete;
    DocumentWiper& operator=(const DocumentWiper&) = delete;

private:
    rapidjson::Value& mRoot;
};

// The member of that name, or null when the object has none.
const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name);

} // namespace aespkcs11
