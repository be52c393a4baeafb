// Creating keysets: the new document, its sealing and the exclusive write of the file.
#include "utils/KeysetSession.h"

#include "utils/KeysetToken.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/json/serialize.hpp>
#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/pk_keys.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kIdBytes = 24;
constexpr char kDescription[] = "Manufacturer keys (SMPK/BMPK, SMEK/BMEK)";

bool refuse(std::string& error, std::string message)
{
    error = std::move(message);
    return false;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Removes `path` when it still names the file `created` describes, and nothing that replaced it.
void removeCreatedFile(const std::string& path, const struct stat& created)
{
    struct stat current{};
    if (::lstat(path.c_str(), &current) == 0 && current.st_dev == created.st_dev && current.st_ino == created.st_ino)
        ::unlink(path.c_str());
}

// The file at `path` with `bytes`, made by this call or not at all: an existing entry (a dangling link
// included) is never opened, and a failed write removes what was created. The keys are the only copy, so
// the content reaches the disk before success is reported.
bool createExclusively(const std::string& path, std::string_view bytes, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return refuse(error, (errno == EEXIST ? "session file already exists: " : "cannot write session file: ") + path);
    struct stat created{};
    const bool identified = ::fstat(fd, &created) == 0;
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (written && closed)
        return true;
    if (identified)
        removeCreatedFile(path, created);
    return refuse(error, "cannot write session file: " + path);
}

bool entryExists(const std::string& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

SecretBytes randomBytes(Botan::RandomNumberGenerator& random, size_t count)
{
    SecretBytes bytes(count);
    random.randomize(bytes.data(), bytes.size());
    return bytes;
}

boost::json::object keyEntry(const SecretText& value, const std::string& timestamp)
{
    boost::json::object entry(wipingJsonStorage());
    entry["value"] = std::string_view(value);
    entry["added_at"] = timestamp;
    return entry;
}

bool generate(const std::string& path, const std::string& password, const std::string& name,
    const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, Botan::RandomNumberGenerator& random,
    std::chrono::system_clock::time_point createdAt, std::string& error)
{
    // A cheap early answer; the exclusive create decides.
    if (entryExists(path))
        return refuse(error, "session file already exists: " + path);
    if (password.empty())
        return refuse(error, "a session password is required");

    const std::unique_ptr<Botan::Private_Key> smpk = generateSigningKey(smpkAlgorithm, random, error);
    if (!smpk)
        return false;
    const std::unique_ptr<Botan::Private_Key> bmpk = generateSigningKey(bmpkAlgorithm, random, error);
    if (!bmpk)
        return false;
    const SecretBytes smek = randomBytes(random, kSessionEncryptionKeyBytes);
    const SecretBytes bmek = randomBytes(random, kSessionEncryptionKeyBytes);
    const std::string timestamp = sessionTimestamp(createdAt);

    boost::json::object keys(wipingJsonStorage());
    keys["smpk_priv"] = keyEntry(encodePrivateKeyValue(*smpk), timestamp);
    keys["bmpk_priv"] = keyEntry(encodePrivateKeyValue(*bmpk), timestamp);
    keys["smek"] = keyEntry(encodeSecretBase64(smek.data(), smek.size()), timestamp);
    keys["bmek"] = keyEntry(encodeSecretBase64(bmek.data(), bmek.size()), timestamp);

    const SecretBytes id = randomBytes(random, kIdBytes);
    boost::json::object document(wipingJsonStorage());
    document["id"] = toUrlSafeAlphabet(Botan::base64_encode(id.data(), id.size()));
    document["name"] = name;
    document["description"] = kDescription;
    document["created_at"] = timestamp;
    document["keys"] = std::move(keys);
    document["smpk_signing_algorithm"] = smpkAlgorithm;
    document["bmpk_signing_algorithm"] = bmpkAlgorithm;

    const SecretText text = serializeSecretJson(boost::json::value(std::move(document), wipingJsonStorage()));
    return writeSessionFile(path, password, text, random, error);
}

} // namespace

bool writeSessionFile(const std::string& path, const std::string& password, std::string_view document,
    Botan::RandomNumberGenerator& random, std::string& error)
{
    const SecretBytes salt = randomBytes(random, kKeysetSaltBytes);
    const SecretBytes key = deriveKeysetKey(password, salt.data(), salt.size());
    const SecretBytes iv = randomBytes(random, kKeysetIvBytes);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::vector<uint8_t> token = sealKeysetToken(key, document, iv, static_cast<uint64_t>(now.count()));

    const std::string tokenText = toUrlSafeAlphabet(Botan::base64_encode(token.data(), token.size()));
    boost::json::object envelope;
    envelope["salt"] = Botan::base64_encode(salt.data(), salt.size());
    envelope["data"] = Botan::base64_encode(reinterpret_cast<const uint8_t*>(tokenText.data()), tokenText.size());
    return createExclusively(path, boost::json::serialize(envelope), error);
}

bool generateSessionFile(const std::string& path, const std::string& password, const std::string& name,
    const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, Botan::RandomNumberGenerator& random,
    std::chrono::system_clock::time_point createdAt, std::string& error)
{
    try
    {
        return generate(path, password, name, smpkAlgorithm, bmpkAlgorithm, random, createdAt, error);
    }
    catch (const std::exception& exception)
    {
        return refuse(error, std::string("error generating session: ") + exception.what());
    }
    catch (...)
    {
        return refuse(error, "unknown error generating session");
    }
}

bool generateSessionFile(const std::string& path, const std::string& password, const std::string& name,
    const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, std::string& error)
{
    std::unique_ptr<Botan::RandomNumberGenerator> random;
    try
    {
        random = std::make_unique<Botan::AutoSeeded_RNG>();
    }
    catch (const std::exception& exception)
    {
        return refuse(error, std::string("error generating session: ") + exception.what());
    }
    return generateSessionFile(path, password, name, smpkAlgorithm, bmpkAlgorithm, *random,
        std::chrono::system_clock::now(), error);
}

std::string sessionTimestamp(std::chrono::system_clock::time_point time)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time - seconds).count();
    const boost::posix_time::ptime utc =
        boost::posix_time::from_time_t(static_cast<std::time_t>(seconds.time_since_epoch().count()));
    // The extended form carries no fraction on a whole second: the six digits are always appended.
    return boost::posix_time::to_iso_extended_string(utc) + (boost::format(".%1$06d") % micros).str();
}

std::string sessionTimestamp()
{
    return sessionTimestamp(std::chrono::system_clock::now());
}
