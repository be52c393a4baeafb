#pragma once

// What the tests of the RAZ authoring commands as processes share: a workspace (HOME, a private TMPDIR and a
// folder of files) for the real engine's stage, images made by srec_cat, the seccfg blocks of a profile,
// and packages and JSON reports read back.
#include "../../hex/HexTestSupport.h"
#include "CliProcess.h"
#include "image/ProgData.h"

#include <boost/shared_ptr.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace razcli {

// The F29H85x chip of the shipped module, its seccfg windows and their size.
extern const std::string kChip;
extern const uint32_t kWindows[3];
constexpr uint32_t kBlockSize = 0x800;

// A fixture of tests/data/dared_cp.
std::string profile(const std::string& name);

// Runs a shell command that has to succeed; its output.
std::string shell(const std::string& command);

std::string hex32(uint32_t value);

// One command's runs with the real engine: HOME, TMPDIR (which has to be empty after each run) and the files.
class Workspace
{
public:
    explicit Workspace(std::string command) : mCommand(std::move(command)) {}

    std::string file(const std::string& name) const { return (files / name).string(); }
    // Puts a target configuration file into HOME's tvx folder.
    void installTargets(const std::string& path) const;
    CliResult run(std::vector<std::string> arguments, CliProcess::Environment environment = {}) const;
    // As run, in `directory` as the working directory.
    CliResult runIn(const std::string& directory, std::vector<std::string> arguments) const;
    bool tempIsEmpty() const;
    // A PKCS#1 RSA key file, made once per workspace.
    std::string keyFile() const;

    hextest::TemporaryDirectory home;
    hextest::TemporaryDirectory temp;
    hextest::TemporaryDirectory files;

private:
    CliProcess::Environment environment(CliProcess::Environment given) const;

    std::string mCommand;
};

// The three blocks the generator makes from a profile on the default device.
std::vector<std::vector<uint8_t>> generatedBlocks(const std::string& profilePath, const std::string& route = "hs-se");

// An Intel hex file made by srec_cat from binary pieces placed at their addresses.
std::string hexFromPieces(const Workspace& work, const std::string& name,
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& pieces);

// The section of a command's help, from its usage caption to the blank line after it (empty, with a
// failure, when the help has none); the help runs against the fake engine.
std::string helpSection(const std::string& command, const std::string& usage);

rapidjson::Document parseLine(const std::string& out);
std::vector<std::string> keysOf(const rapidjson::Value& object);
boost::shared_ptr<ProgData> readPackage(const std::string& path, const std::string& passphrase);

// The public key of a DER certificate that openssl verifies as signed by it, as DER (files in `directory`).
std::string certificatePublicKey(const hextest::TemporaryDirectory& directory, const std::vector<uint8_t>& certificate);
// The signature algorithm of a DER certificate, as openssl names it.
std::string signatureAlgorithmOf(const hextest::TemporaryDirectory& directory, const std::vector<uint8_t>& certificate);
// The DER public key of a PEM private key file, by openssl.
std::string publicKeyOf(const hextest::TemporaryDirectory& directory, const std::string& pem);
// Private parts of a PKCS#1 PEM file of a 2048-bit RSA key: a piece of its Base64 body and of the DER it
// encodes.
std::vector<std::string> pemSecrets(const std::string& path);

} // namespace razcli
