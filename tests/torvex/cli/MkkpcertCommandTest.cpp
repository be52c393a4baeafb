// mkkpcert in the test process, where the moment between building and writing can be reached: a file that
// appears at the path meanwhile is kept and refused, and a write that fails leaves no file.
#include "../../hex/HexTestSupport.h"
#include "../../utils/KeysetTestSupport.h"
#include "FakeEngineInProcess.h"
#include "kpcert/KpCertTestSupport.h"
#include "security/TiCertificateParser.h"
#include "RazTestOptions.h"
#include "torvex/cli/MkkpcertCommand.h"
#include "utils/KeysetSession.h"

#include <boost/program_options.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <utility>

#include <sys/stat.h>

namespace {

using namespace cli;
using hextest::TemporaryDirectory;
namespace po = boost::program_options;

const std::string kRaceKeysetPassword = "race-Pw-1";

po::variables_map mkkpcertLine(std::vector<std::string> arguments)
{
    return commandLineOptions("mkkpcert", std::move(arguments));
}

// A keyset of P-256 keys and the arguments of a run that writes `out` with it.
std::vector<std::string> keysetRun(const TemporaryDirectory& directory, const std::string& out)
{
    const std::string keyset = (directory / "k.session").string();
    std::string error;
    EXPECT_TRUE(generateSessionFile(keyset, kRaceKeysetPassword, "k", "secp256r1", "secp256r1", error)) << error;
    const std::string fek = (directory / "fek.der").string();
    const kptest::Bytes fekKey = kptest::publicKeyDer("fek");
    hextest::writeFile(fek, std::string(fekKey.begin(), fekKey.end()));
    // The output path must stay last: tests replace arguments.back() to write elsewhere and insert
    // further options at the front.
    return {"--ti-fek=" + fek, "--keyset=" + keyset, "--keyset-password=" + kRaceKeysetPassword, out};
}

TEST(MkkpcertWrite, AFileMadeWhileTheCertificateIsBuiltIsKept)
{
    TemporaryDirectory directory;
    const std::string out = (directory / "cert.bin").string();
    std::vector<std::string> arguments = keysetRun(directory, out);
    const po::variables_map options = mkkpcertLine(arguments);
    FakeEngineInProcess fake;
    AuthoringStateRecord state;
    std::ostringstream err;
    // The last argument is called between building and writing, so "theirs" appears when the
    // certificate is ready but not yet on disk. The write itself has to notice the file.
    EXPECT_FALSE(runMkkpcert(state, fake.engine(), options, err, [&] { hextest::writeFile(out, "theirs"); }));
    EXPECT_EQ(state.message,
        out + " already exists; a key-provisioning certificate is never written over one that is there.");
    EXPECT_EQ(state.exitStatus, 1);
    EXPECT_EQ(hextest::readFile(out), "theirs");
    EXPECT_EQ(err.str(), "");

    // The same run on a free path writes the certificate, mode 0600.
    const std::string second = (directory / "second.bin").string();
    AuthoringStateRecord written;
    // The keyset, key file and engine are used again; just the output path changes. With nullptr
    // nothing is called before the write.
    arguments.back() = second;
    ASSERT_TRUE(runMkkpcert(written, fake.engine(), mkkpcertLine(arguments), err, nullptr))
        << written.message;
    EXPECT_EQ(written.exitStatus, 0);
    struct stat status{};
    ASSERT_EQ(::stat(second.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permission bits to
    // compare.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(kptest::opensslVerifies(kptest::splitPayload(kptest::readBytes(second)).primary));
}

// The keyset's SMEK and BMEK travel in the certificate encrypted under the payload key given by --aes256.
TEST(MkkpcertWrite, EncryptionKeysComeFromTheKeyset)
{
    TemporaryDirectory directory;
    const std::string out = (directory / "cert.bin").string();
    std::vector<std::string> arguments = keysetRun(directory, out);
    const std::string payloadKey = (directory / "payload.key").string();
    const kptest::SecretBytes key = kptest::payloadKey();
    hextest::writeFile(payloadKey, std::string(key.begin(), key.end()));
    // Inserted at the front so that the output path stays the last argument.
    arguments.insert(arguments.begin(), "--aes256=" + payloadKey);
    FakeEngineInProcess fake;
    AuthoringStateRecord state;
    std::ostringstream err;
    ASSERT_TRUE(runMkkpcert(state, fake.engine(), mkkpcertLine(arguments), err, nullptr)) << state.message;
    EXPECT_EQ(err.str().find(kRaceKeysetPassword), std::string::npos);

    const auto parser = kptest::parsed(kptest::splitPayload(kptest::readBytes(out)).primary);
    const std::string keyset = (directory / "k.session").string();
    // Pairs a key set of the session with the certificate field that must carry its encryption
    // key: secondary with SMEK, backup with BMEK. The pointers refer into the parsed certificate,
    // so parser has to outlive the loop.
    const std::pair<int, const std::optional<TiCertificateParser::AesEncryptedData>*> fields[] = {
        {kSecondaryKeySet, &parser->aesEncSmek}, {kBackupKeySet, &parser->aesEncBmek}};
    for (const auto& [keySet, field] : fields)
    {
        SCOPED_TRACE(keySet);
        SecretBytes expected;
        std::string error;
        // The expected key is read from the keyset itself, so a key made up during the run would
        // not match.
        ASSERT_TRUE(loadSessionEncryptionKey(keyset, kRaceKeysetPassword, keySet, expected, error)) << error;
        ASSERT_TRUE(field->has_value());
        const kptest::Bytes plain = kptest::aesDecrypt(key, (*field)->iv, (*field)->encryptedData);
        // The plaintext may be longer than the key. Its first 32 bytes are compared, and this
        // check keeps the range below within the buffer.
        ASSERT_GE(plain.size(), 32u);
        EXPECT_EQ(kptest::hex(kptest::Bytes(plain.begin(), plain.begin() + 32)),
            kptest::hex(kptest::Bytes(expected.begin(), expected.end())));
        // Secrets stay off the explanation.
        EXPECT_EQ(err.str().find(kptest::hex(kptest::Bytes(expected.begin(), expected.end()))), std::string::npos);
    }
}

// With a fixed payload key and a test-vectors file, the encrypted fields come out the same on every run; a
// vector the builder cannot use fails the run and writes nothing.
TEST(MkkpcertWrite, TestVectorsRepeatTheEncryptedFields)
{
    TemporaryDirectory directory;
    const std::string first = (directory / "first.bin").string();
    std::vector<std::string> arguments = keysetRun(directory, first);
    const std::string payloadKey = (directory / "payload.key").string();
    const kptest::SecretBytes key = kptest::payloadKey();
    hextest::writeFile(payloadKey, std::string(key.begin(), key.end()));
    const std::string vectors = (directory / "vectors.json").string();
    // One rs value serves both fields, so it cannot be what makes their ciphertexts differ.
    const std::string rs(64, 'a');
    hextest::writeFile(vectors, R"({"fields": {"smek": {"iv": "000102030405060708090a0b0c0d0e0f", "rs": ")" + rs +
                                    R"("}, "bmek": {"iv": "0f0e0d0c0b0a09080706050403020100", "rs": ")" + rs + R"("}}})");
    arguments.insert(arguments.begin(), {"--aes256=" + payloadKey, "--test-vectors=" + vectors});
    FakeEngineInProcess fake;
    std::ostringstream err;
    std::vector<kptest::Bytes> smek, bmek;
    // The runs need two paths, because a certificate is never written over an existing file.
    for (const char* name : {"first.bin", "second.bin"})
    {
        arguments.back() = (directory / name).string();
        AuthoringStateRecord state;
        ASSERT_TRUE(runMkkpcert(state, fake.engine(), mkkpcertLine(arguments), err, nullptr)) << state.message;
        const auto parser = kptest::parsed(kptest::splitPayload(kptest::readBytes(arguments.back())).primary);
        ASSERT_TRUE(parser->aesEncSmek.has_value() && parser->aesEncBmek.has_value());
        smek.push_back(parser->aesEncSmek->encryptedData);
        bmek.push_back(parser->aesEncBmek->encryptedData);
    }
    // Index 0 is the first run and index 1 the second. Equal entries show that no fresh random
    // value entered the encryption.
    EXPECT_EQ(smek[0], smek[1]);
    EXPECT_EQ(bmek[0], bmek[1]);
    // The two fields have different IVs, so equal ciphertexts would mean that one field had been
    // filled with the other's data.
    EXPECT_NE(smek[0], bmek[0]);

    // "00" is a single byte where 16 are needed. The options still name this same file, so the
    // next run picks up the new content.
    hextest::writeFile(vectors, R"({"fields": {"smek": {"iv": "00"}}})");
    arguments.back() = (directory / "third.bin").string();
    AuthoringStateRecord refused;
    EXPECT_FALSE(runMkkpcert(refused, fake.engine(), mkkpcertLine(arguments), err, nullptr));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.message, "The IV of field 'smek' is not 16 bytes.");
    struct stat none{};
    // stat failing means that nothing was left at the third path.
    EXPECT_NE(::stat(arguments.back().c_str(), &none), 0);
}

TEST(MkkpcertWrite, AFailedWriteLeavesNoFile)
{
    TemporaryDirectory directory;
    const std::string out = (directory / "cert.bin").string();
    // The keyset and the key file are written here, in the parent, before the limit exists; under
    // 100 bytes per file they could fail too and hide the failure meant here.
    const po::variables_map options = mkkpcertLine(keysetRun(directory, out));
    std::string message;
    const int status = hextest::inChild([&](std::string& report) {
        FakeEngineInProcess fake;
        AuthoringStateRecord state;
        std::ostringstream err;
        // Set late, after the engine is loaded, and in the child, so that the test process keeps
        // its normal limit.
        keysettest::limitFileSize(100);
        const bool ok = runMkkpcert(state, fake.engine(), options, err, nullptr);
        report = state.message;
        // Inverted on purpose: 0 reports that the command failed as expected, 1 that it succeeded.
        // The reason travels separately in report.
        return ok ? 1 : 0;
    }, &message);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(message, "Unable to write " + out + ".");
    struct stat gone{};
    EXPECT_NE(::stat(out.c_str(), &gone), 0);
}

} // namespace
