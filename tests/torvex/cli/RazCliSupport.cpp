/*
 * Helpers for tests that run the command-line tool as a separate process and inspect what it
 * wrote. A Workspace supplies the directories and environment of a run, other functions prepare
 * its inputs with srec_cat, openssl or the generator, and the rest read packages, certificates and
 * JSON back. Problems are mostly recorded as non-fatal test failures, so a helper still returns
 * and its caller has to cope with an empty or partial result.
 */
#include "RazCliSupport.h"

#include "core/RazBuilder.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <boost/filesystem/operations.hpp>
#include <botan/base64.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace razcli {

const std::string kChip = "29H85xTU9,TU8";
// The windows adjoin: each starts kBlockSize, 0x800, after the one before.
const uint32_t kWindows[3] = {0x10D80000, 0x10D80800, 0x10D81000};

std::string profile(const std::string& name)
{
    return std::string(TVX_SOURCE_DIR) + "/tests/data/dared_cp/" + name;
}

// The output is returned even when the command fails. For a pipeline the status is that of its
// last command.
std::string shell(const std::string& command)
{
    int status = 0;
    const std::string out = hextest::runCommand(command, &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

std::string hex32(uint32_t value)
{
    // The text takes ten characters and a terminator, so 16 is enough: 0x800 gives 0x00000800.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void Workspace::installTargets(const std::string& path) const
{
    const boost::filesystem::path folder = home.path() / "tvx";
    boost::filesystem::create_directories(folder);
    // The file keeps its own name, and installing one of the same name again replaces it.
    boost::filesystem::copy_file(path, folder / boost::filesystem::path(path).filename(),
        boost::filesystem::copy_options::overwrite_existing);
}

CliProcess::Environment Workspace::environment(CliProcess::Environment given) const
{
    given["HOME"] = home.path().string();
    // A TMPDIR from the caller wins, whereas HOME is always the workspace's. tempIsEmpty looks at
    // the workspace's directory only.
    if (given.count("TMPDIR") == 0)
        given["TMPDIR"] = temp.path().string();
    return given;
}

CliResult Workspace::run(std::vector<std::string> arguments, CliProcess::Environment environment) const
{
    arguments.insert(arguments.begin(), mCommand);
    return runCli(realStage().program(), arguments, this->environment(std::move(environment)));
}

// After the script, sh takes the program as $0 and the directory as $1. The shift drops the
// directory, so "$@" is the command and its arguments. If cd fails, the tool is not started and
// the status is the shell's.
CliResult Workspace::runIn(const std::string& directory, std::vector<std::string> arguments) const
{
    // The shell changes the directory and execs the tool in its place.
    arguments.insert(arguments.begin(), {"-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", realStage().program(),
        directory, mCommand});
    return runCli("/bin/sh", arguments, environment({}));
}

bool Workspace::tempIsEmpty() const
{
    return boost::filesystem::directory_iterator(temp.path()) == boost::filesystem::directory_iterator();
}

std::string Workspace::keyFile() const
{
    const std::string path = file("sign.pem");
    // Later calls get the same key, so signatures made in one workspace can be compared with it.
    // The -traditional form is PKCS#1, the layout pemSecrets counts on.
    if (!boost::filesystem::exists(path))
        hextest::runCommand("openssl genrsa -traditional -out '" + path + "' 2048 2>/dev/null");
    return path;
}

std::vector<std::vector<uint8_t>> generatedBlocks(const std::string& profilePath, const std::string& route)
{
    TiC29SeccfgGenerator generator;
    EXPECT_TRUE(generator.init()) << generator.getLastError();
    // Device and route have to be set before the profile is generated.
    generator.setDevice(kChip);
    generator.setRoute(route);
    EXPECT_TRUE(generator.generateFromFile(profilePath)) << generator.getLastError();
    std::vector<std::vector<uint8_t>> blocks(3);
    // Names count from CPU1 and the vector from 0, so the block of CPU1 is blocks[0].
    for (int cpu = 0; cpu < 3; ++cpu)
        EXPECT_TRUE(generator.getSeccfg("CPU" + std::to_string(cpu + 1), blocks[cpu]));
    return blocks;
}

std::string hexFromPieces(const Workspace& work, const std::string& name,
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& pieces)
{
    std::string command = "srec_cat";
    int number = 0;
    for (const auto& [address, bytes] : pieces)
    {
        // Every piece gets a numbered file: the first one of app.hex is app.hex.0.bin. A binary
        // file starts at address 0 for srec_cat, so the offset is the address itself.
        const std::string piece = work.file(name + "." + std::to_string(number++) + ".bin");
        hextest::writeFile(piece, std::string(bytes.begin(), bytes.end()));
        command += " '" + piece + "' -binary -offset " + hex32(address);
    }
    const std::string path = work.file(name);
    shell(command + " -o '" + path + "' -intel");
    return path;
}

std::string helpSection(const std::string& command, const std::string& usage)
{
    const CliResult result = runCli(fakeStage().program(), {command, "--help"});
    EXPECT_EQ(result.status, 0);
    const std::string caption = "\n" + usage + "\noptions:\n";
    const auto start = result.out.find(caption);
    // A missing caption makes end npos too, so the one test below covers both cases. The search
    // starts past the caption, and the section returned begins with the caption's leading line
    // break.
    const auto end = start == std::string::npos ? start : result.out.find("\n\n", start + caption.size());
    if (end == std::string::npos)
    {
        ADD_FAILURE() << "no help section for " << usage << " in\n" << result.out;
        return {};
    }
    return result.out.substr(start, end - start);
}

rapidjson::Document parseLine(const std::string& out)
{
    rapidjson::Document document;
    document.Parse(out.c_str());
    // A failed parse leaves the new document null, so this also catches broken JSON and text after
    // the first object.
    EXPECT_TRUE(document.IsObject()) << out;
    return document;
}

std::vector<std::string> keysOf(const rapidjson::Value& object)
{
    // RapidJSON keeps members in the order they were written, so a test can compare the order of a
    // report's keys.
    std::vector<std::string> keys;
    for (const auto& member : object.GetObject())
        keys.push_back(member.name.GetString());
    return keys;
}

boost::shared_ptr<ProgData> readPackage(const std::string& path, const std::string& passphrase)
{
    boost::shared_ptr<ProgData> image;
    // Success needs both the return value and an image; on failure the caller may get a null
    // pointer.
    EXPECT_TRUE(RazBuilder::getProgDataFromRaz(path, passphrase, std::string(), image) && image)
        << RazBuilder::mStaticErrorString;
    return image;
}

// The public key of a DER certificate, as DER, by openssl.
std::string certificatePublicKey(const hextest::TemporaryDirectory& directory, const std::vector<uint8_t>& certificate)
{
    const std::string der = (directory / "cert.der").string();
    hextest::writeFile(der, std::string(certificate.begin(), certificate.end()));
    // If the first openssl fails, the second has no key to read and fails as well, so the status
    // still shows it.
    shell("openssl x509 -inform DER -in '" + der + "' -noout -pubkey | openssl pkey -pubin -outform DER -out '" + der +
        ".pub'");
    shell("openssl x509 -inform DER -in '" + der + "' -out '" + der + ".pem'");
    // The certificate is its own CA file, so no other issuer is needed, and its validity period is
    // left out of the check.
    EXPECT_NE(shell("openssl verify -no_check_time -CAfile '" + der + ".pem' '" + der + ".pem' 2>&1").find(": OK"),
        std::string::npos);
    return hextest::readFile(der + ".pub");
}

// The signature algorithm of a DER certificate, as openssl names it.
std::string signatureAlgorithmOf(const hextest::TemporaryDirectory& directory, const std::vector<uint8_t>& certificate)
{
    const std::string der = (directory / "algorithm.der").string();
    hextest::writeFile(der, std::string(certificate.begin(), certificate.end()));
    const std::string text = shell("openssl x509 -inform DER -in '" + der + "' -noout -text");
    boost::filesystem::remove(der);
    const std::string label = "Signature Algorithm: ";
    const std::size_t start = text.find(label);
    // Without the label the whole text is returned, so a failing comparison shows what openssl
    // printed.
    if (start == std::string::npos)
        return text;
    const std::size_t end = text.find('\n', start);
    return text.substr(start + label.size(), end - start - label.size());
}

// The DER public key of a PEM private key file, by openssl.
std::string publicKeyOf(const hextest::TemporaryDirectory& directory, const std::string& pem)
{
    const std::string out = (directory / "public.der").string();
    // The same DER form as certificatePublicKey returns, so the two can be compared byte for byte.
    shell("openssl pkey -in '" + pem + "' -pubout -outform DER -out '" + out + "'");
    const std::string der = hextest::readFile(out);
    boost::filesystem::remove(out);
    return der;
}

// Private parts of a PKCS#1 PEM file of a 2048-bit RSA key: a piece of its Base64 body and of the DER it
// encodes.
std::vector<std::string> pemSecrets(const std::string& path)
{
    const std::string pem = hextest::readFile(path);
    std::string body;
    // The body starts after the BEGIN line and ends at the next line of dashes; its lines are
    // joined without breaks.
    std::size_t line = pem.find('\n') + 1;
    while (line < pem.size() && pem.compare(line, 5, "-----") != 0)
    {
        const std::size_t end = pem.find('\n', line);
        body += pem.substr(line, end - line);
        line = end + 1;
    }
    // In the DER, the outer header, version, modulus and public exponent take 4 + 3 + 261 + 5 =
    // 273 bytes and the private exponent's header 4 more, so its value starts at 277. Base64
    // offset 400 stands for byte 300, and both pieces start there.
    const auto decoded = Botan::base64_decode(body);
    // Past the modulus and the public exponent of a 2048-bit key: inside the private exponent.
    return {body.substr(400, 64), std::string(decoded.begin() + 300, decoded.begin() + 364)};
}

} // namespace razcli
