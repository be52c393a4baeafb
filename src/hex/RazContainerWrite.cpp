#include "hex/RazContainerWrite.h"

#include "hex/RazEncoding.h"
#include "hex/RazFileLock.h"
#include "image/ByteBlock.h"
#include "utils/Base64.h"
#include "utils/SafeFile.h"

#include <rapidxml_print.hpp>

#include <iterator>
#include <string_view>
#include <vector>

namespace {

// The payload text goes to the file in slices of this size, each fed to the tag on its way.
constexpr size_t kTaggedSliceBytes = 128 * 1024;

// The cipher mode of transformAes2 that enciphers.
constexpr uint16_t kContainerEncipher = 0;

// The container text around the payload's Base64 text, as written: declaration, root, `data`, optional
// `signature`, tab-indented, with an empty last line. `before` and `after` are what goes before and after
// the payload's text, which is never copied into them: the file is written as the three pieces.
void frameContainer(bool emptyPayload, const std::string& method, const std::string& checksum,
    const Aes2Params* aes2, const std::string& tagText, const std::string& signature, std::string& before,
    std::string& after)
{
    rapidxml::xml_document<char> document;
    auto* declaration = document.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(document.allocate_attribute("version", "1.0"));
    declaration->append_attribute(document.allocate_attribute("encoding", "utf-8"));
    document.append_node(declaration);

    auto* file = document.allocate_node(rapidxml::node_element, "file");
    file->append_attribute(document.allocate_attribute("version", "1.0"));
    file->append_attribute(document.allocate_attribute("type", "csed"));
    document.append_node(file);

    // The printer streams a value character by character, so the data element carries a stand-in where
    // the payload's text goes (Base64 needs no escaping). An empty payload keeps the empty element the
    // printer writes for it.
    const std::string_view standIn = emptyPayload ? "" : "#";
    auto* data = document.allocate_node(rapidxml::node_element, "data", standIn.data(), 0, standIn.size());
    auto addAttribute = [&](const char* name, const std::string& value) {
        data->append_attribute(document.allocate_attribute(name, document.allocate_string(value.c_str(), value.size() + 1),
            0, value.size()));
    };
    addAttribute("protection", method);
    addAttribute("checksum", checksum);
    if (aes2 != nullptr)
    {
        addAttribute("kdf", aes2->kdf);
        addAttribute("salt", upperHex(aes2->salt));
        addAttribute("iterations", std::to_string(aes2->iterations));
        addAttribute("memory", std::to_string(aes2->memory));
        addAttribute("parallelism", std::to_string(aes2->parallelism));
        addAttribute("mac", tagText);
    }
    file->append_node(data);
    if (!signature.empty())
        file->append_node(
            document.allocate_node(rapidxml::node_element, "signature", signature.data(), 0, signature.size()));

    std::string printed;
    printed.reserve(signature.size() + 1024);
    // The printer ends every element with a line break and the document with one more.
    rapidxml::print(std::back_inserter(printed), document);
    after.clear();
    if (standIn.empty())
    {
        before = std::move(printed);
        return;
    }
    // Attribute values are printed with ">" escaped, so this is the data element's text.
    const size_t at = printed.find(">#</data>") + 1;
    before.assign(printed, 0, at);
    after.assign(printed, at + standIn.size());
}

} // namespace

bool writeContainerFile(const boost::filesystem::path& path, std::string payload, const std::string& passphrase,
    const Aes2Params* aes2, const std::string& signingKey, uint32_t timeoutMs, ContainerWriteOutcome& outcome)
{
    const auto fail = [&outcome](SynchronizedRazIo::IoError_t code, const std::string& text) {
        outcome.code = code;
        outcome.error = text;
        return false;
    };
    // The payload's buffer becomes the container's payload text: enciphered and encoded in place.
    std::string text = std::move(payload);
    const bool protect = aes2 != nullptr && !passphrase.empty();
    const std::string method = protect ? kProtectionAes2 : "none";
    std::string problem;

    Botan::secure_vector<uint8_t> material;
    if (protect)
    {
        if (!deriveAes2Material(passphrase, *aes2, material, problem))
            return fail(SynchronizedRazIo::IoProtectError, "Unable to derive the container key. " + problem);
        if (!SynchronizedRazIo::transformAes2(kContainerEncipher, text, material.data(), material.data() + kAes2KeyBytes,
                problem))
            return fail(SynchronizedRazIo::IoProtectError, "Encypher failed. " + problem);
    }
    // The checksum covers the bytes as stored: the plain payload, or the ciphertext once protected.
    const uint32_t checksum = adler32(text);

    // A caller's buffer without the room grows once here.
    const size_t capacity = containerTextCapacity(text.size());
    if (text.capacity() < capacity)
    {
        std::string larger;
        reserveAdvised(larger, capacity);
        larger.append(text);
        text.swap(larger);
    }
    encodeBase64InPlace(text);
    const std::string& payloadText = text;
    // The tag is made as the text goes to the file; its place in the head holds as many digits meanwhile.
    Aes2Tag tag;
    const std::string tagStandIn(2 * kAes2TagBytes, '0');
    if (protect && !tag.start(material.data() + kAes2KeyBytes + kAes2IvBytes,
            aes2MacHeader(kProtectionAes2, *aes2, checksum), problem))
        return fail(SynchronizedRazIo::IoProtectError, problem);
    material.clear();

    std::string signature;
    if (!signingKey.empty() && !SynchronizedRazIo::createSignature(payloadText, signature, signingKey))
        return fail(SynchronizedRazIo::IoSigningError, "Unable to create signature.");

    std::string before;
    std::string after;
    frameContainer(text.empty(), method, checksumText(checksum), protect ? aes2 : nullptr, tagStandIn, signature,
        before, after);
    const size_t tagAt = protect ? before.find(" mac=\"") + 6 : 0;

    // Each slice of the text is fed to the tag right before it is written, while it is still in the cache:
    // the text is read once. The tag goes into its place before the file is synced and renamed.
    const auto write = [&](int fd, std::string& failure) {
        if (!safefile::writeAll(fd, before, failure))
            return LockedFileStatus::TransferFailed;
        for (size_t at = 0; at < payloadText.size(); at += kTaggedSliceBytes)
        {
            const std::string_view slice = std::string_view(payloadText).substr(at, kTaggedSliceBytes);
            if (protect && !tag.update(slice, failure))
                return LockedFileStatus::ContentFailed;
            if (!safefile::writeAll(fd, slice, failure))
                return LockedFileStatus::TransferFailed;
        }
        if (!safefile::writeAll(fd, after, failure))
            return LockedFileStatus::TransferFailed;
        if (!protect)
            return LockedFileStatus::Ok;
        std::vector<uint8_t> value;
        if (!tag.finish(value, failure))
            return LockedFileStatus::ContentFailed;
        return safefile::writeAllAt(fd, upperHex(value), static_cast<off_t>(tagAt), failure)
            ? LockedFileStatus::Ok
            : LockedFileStatus::TransferFailed;
    };

    switch (replaceFileLocked(path, write, timeoutMs, problem))
    {
    case LockedFileStatus::Ok:
        break;
    case LockedFileStatus::OpenFailed:
        outcome.openFailed = true;
        return fail(SynchronizedRazIo::IoWriteError, problem);
    case LockedFileStatus::LockTimedOut:
        return fail(SynchronizedRazIo::IoLockFailed, problem);
    case LockedFileStatus::TransferFailed:
    case LockedFileStatus::Refused:
        return fail(SynchronizedRazIo::IoWriteError, problem);
    case LockedFileStatus::ContentFailed:
        return fail(SynchronizedRazIo::IoProtectError, problem);
    }
    return true;
}
