/*
 * Reads byte strings out of parsed JSON values and overwrites the parsed document when the scope
 * holding it ends. Both readers empty their target on failure, so no partial result is left
 * behind.
 */
#include "hex/AesPkcs11Spec.h"

#include <botan/hex.h>
#include <botan/mem_ops.h>

namespace aespkcs11 {

bool integerBytes(const rapidjson::Value& array, Botan::secure_vector<uint8_t>& bytes)
{
    // Callers may pass a filled vector, such as the default salt, which must not stay in front.
    bytes.clear();
    bytes.reserve(array.Size());
    for (const auto& element : array.GetArray())
    {
        // IsInt64 is false above the signed range, hence the second test. Of the value 256 the
        // byte 0 remains, of -1 the byte 255.
        if (element.IsInt64())
            bytes.push_back(static_cast<uint8_t>(element.GetInt64() & 0xFF));
        else if (element.IsUint64())
            bytes.push_back(static_cast<uint8_t>(element.GetUint64() & 0xFF));
        else
        {
            bytes.clear();
            return false;
        }
    }
    return true;
}

bool hexBytes(const rapidjson::Value& text, Botan::secure_vector<uint8_t>& bytes)
{
    try
    {
        bytes = Botan::hex_decode_locked(text.GetString(), text.GetStringLength(), true);
        return true;
    }
    catch (const std::exception&)
    {
        bytes.clear();
        return false;
    }
}

DocumentWiper::~DocumentWiper()
{
    // Walked without recursion: the parser bounds the depth, not the breadth.
    std::vector<rapidjson::Value*> pending{&mRoot};
    // The stored pointers stay valid because values are overwritten in place and none is moved.
    while (!pending.empty())
    {
        rapidjson::Value& value = *pending.back();
        pending.pop_back();
        if (value.IsString())
        {
            if (value.GetStringLength() > 0)
                Botan::secure_scrub_memory(const_cast<char*>(value.GetString()), value.GetStringLength());
        }
        else if (value.IsNumber())
            value.SetInt(0);
        else if (value.IsArray())
        {
            for (auto& element : value.GetArray())
                pending.push_back(&element);
        }
        else if (value.IsObject())
        {
            for (auto& member : value.GetObject())
                pending.push_back(&member.value);
        }
    }
}

const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name)
{
    // The result points into the document, and object must be a JSON object.
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

} // namespace aespkcs11
