#include "utils/SecretBuffers.h"

#include <boost/json/parser.hpp>
#include <boost/json/serializer.hpp>
#include <botan/base64.h>
#include <botan/exceptn.h>
#include <botan/mem_ops.h>

#include <cstddef>
#include <new>
#include <stdexcept>

namespace {

// Boost.JSON may name another alignment when it frees a block than when it took it: every block is taken
// and freed at the one alignment that serves them all.
constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);

class WipingResource final : public boost::json::memory_resource
{
    void* do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        if (alignment > kBlockAlignment)
            throw std::bad_alloc();
        return ::operator new(bytes, std::align_val_t(kBlockAlignment));
    }

    void do_deallocate(void* block, std::size_t bytes, std::size_t) override
    {
        Botan::secure_scrub_memory(block, bytes);
        ::operator delete(block, bytes, std::align_val_t(kBlockAlignment));
    }

    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

} // namespace

boost::json::storage_ptr wipingJsonStorage()
{
    // Never destroyed: values on it may outlive static destruction order.
    static WipingResource* const resource = new WipingResource();
    return boost::json::storage_ptr(resource);
}

std::optional<boost::json::value> parseSecretJson(std::string_view text)
{
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::json::parser parser(wipingJsonStorage(), options);
    parser.reset(wipingJsonStorage());
    boost::system::error_code error;
    parser.write(text.data(), text.size(), error);
    if (error)
        return std::nullopt;
    return parser.release();
}

SecretText serializeSecretJson(const boost::json::value& value)
{
    constexpr size_t kChunk = 4096;
    boost::json::serializer serializer;
    serializer.reset(&value);
    SecretText text;
    while (!serializer.done())
    {
        const size_t before = text.size();
        text.resize(before + kChunk);
        const boost::json::string_view written = serializer.read(text.data() + before, kChunk);
        text.resize(before + written.size());
    }
    return text;
}

SecretText encodeSecretBase64(const uint8_t* bytes, size_t size)
{
    SecretText text(Botan::base64_encode_max_output(size), '\0');
    size_t consumed = 0;
    text.resize(Botan::base64_encode(text.data(), bytes, size, consumed, true));
    return text;
}

SecretBytes decodeSecretBase64(std::string_view text, const std::string& what)
{
    try
    {
        return Botan::base64_decode(text.data(), text.size(), true);
    }
    catch (const Botan::Exception&)
    {
        // Botan's text quotes the offending character, which may belong to a key.
        throw std::invalid_argument(what + " is not valid Base64");
    }
}
