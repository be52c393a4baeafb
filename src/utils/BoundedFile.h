#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The whole-file read of the files that the tools' options name, bounded by what such a file holds: a
// path such as /dev/zero, a growing file or a directory never makes a reader take more than its bound.
// Pipes and character devices are read as they come (a key handed over as `--opt=<(...)` works) and
// refused once they deliver more than the bound.
namespace boundedfile {

// A private key file, the TI FEK public key, a payload key: a few KiB.
constexpr size_t kKeyFileBytes = size_t{16} << 10;
// A keyset: four Manufacturer keys with their public halves, Base64 inside an encrypted token.
constexpr size_t kKeysetBytes = size_t{64} << 10;
// A key-provisioning certificate payload: one or two certificates.
constexpr size_t kCertificatePayloadBytes = size_t{64} << 10;
// A stage image a package carries: a keywriter, a flash kernel.
constexpr size_t kStageImageBytes = size_t{8} << 20;
// An option file, a test-vectors file.
constexpr size_t kOptionFileBytes = size_t{1} << 20;

enum class Outcome
{
    Read,
    CannotOpen, // no such file, no permission, or a kind of file that does not open for reading
    Directory,
    TooLarge,   // more than the bound: by its size, or by what it delivered
    ReadFailed  // a read that failed on the way
};

// Reads the file at `path` whole, handing each piece to `append` as it arrives; at most `limit` bytes are
// handed over. The pieces pass through a buffer that is wiped afterwards, so key material leaves no copy
// behind but in what `append` keeps; on any outcome but Read the caller drops what it was handed.
Outcome readFile(const std::string& path, size_t limit, const std::function<void(const uint8_t*, size_t)>& append);

// As readFile, into a container of bytes or characters (std::string, std::vector<uint8_t>, the wiping
// buffers of SecretBuffers.h). `content` is replaced only when the read succeeds.
template <typename Container>
Outcome readFile(const std::string& path, size_t limit, Container& content)
{
    using Unit = typename Container::value_type;
    static_assert(sizeof(Unit) == 1, "a container of bytes or characters");
    Container read;
    const Outcome outcome = readFile(path, limit, [&read](const uint8_t* bytes, size_t count) {
        const auto* units = reinterpret_cast<const Unit*>(bytes);
        read.insert(read.end(), units, units + count);
    });
    if (outcome == Outcome::Read)
        content.swap(read);
    return outcome;
}

} // namespace boundedfile
