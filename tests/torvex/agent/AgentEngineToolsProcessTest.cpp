// The engine-backed tools of tvx-agent as a process beside the real engine of the build tree, each agent
// with a temporary home (the engine's settings file): the EmuPack path set in one agent and read in the
// next, a settings file that cannot be written, the real port and target answers, and verify_raz on
// packages written by the container's own writer with keys that OpenSSL makes for the test.
#include "AgentSession.h"

#include "hex/SynchronizedRazIo.h"
#include "image/JsonParse.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace agent_test {

namespace {

namespace bfs = boost::filesystem;

// The corpus and tools directories of one agent, made before it starts.
struct AgentDirectories
{
    // An index without sections is enough for these tests, which ask nothing of the manual. The
    // members are built before this body runs, so the directory exists when the file is written.
    AgentDirectories() { writeBelow(corpus, "index.json", R"({"schema_version":1,"sections":[]})"); }

    TemporaryDirectory corpus;
    // Left empty, and named to the agent as its GDB tools directory, so that a setting of the
    // surrounding shell plays no part.
    TemporaryDirectory tools;
};

// The deliverable of the build tree, beside the real engine, with the given home.
class RealAgent : private AgentDirectories, public AgentCalls
{
public:
    // The directories are a base class listed first, not members, because bases are built in
    // order: their paths must exist when AgentCalls receives them. Destruction runs the other way,
    // so they outlast the session. The home belongs to the caller and can serve several agents in
    // turn.
    explicit RealAgent(const TemporaryDirectory& home)
        : AgentCalls(std::string(TVX_BIN_DIR) + "/tvx-agent",
              {{"HOME", home.path().string()}, {"TORVEX_DOCS_CORPUS_DIR", corpus.path().string()},
                  {"TORVEX_GDB_TOOLS_DIR", tools.path().string()}})
    {
    }
};

// A tool error carries no structured content, which shows here as "null" and so can be compared
// like any other result.
std::string compact(const ToolAnswer& answer)
{
    return answer.structured.IsNull() ? "null" : toCompactJson(answer.structured);
}

// Builds the structured answer shared by the get and set tools: pathResult("", false) gives
// {"ccsBasePath":"","jtagAvailable":false}, the state with no path set.
std::string pathResult(const std::string& path, bool usable)
{
    return R"({"ccsBasePath":")" + path + R"(","jtagAvailable":)" + (usable ? "true" : "false") + "}";
}

// The path is inserted unescaped, so it must hold no quotes or backslashes; the temporary paths
// used here are passed as they are.
std::string pathArgument(const std::string& path)
{
    return R"({"path":")" + path + R"("})";
}

// The status starts at -1, so a command that reports no status counts as failed. The failure is
// recorded without stopping the test, and the output is returned in either case.
std::string run(const std::string& command)
{
    int status = -1;
    const std::string output = hextest::runCommand(command, &status);
    EXPECT_EQ(status, 0) << command;
    return output;
}

// A key pair made by OpenSSL: the private key as the container's writer takes it (Base64 of PKCS #8 DER),
// the public key as an assistant passes it (Base64 of the SubjectPublicKeyInfo DER).
struct KeyPair
{
    std::string privateKey;
    std::string publicKey;
};

// The options choose the algorithm for genpkey, and the name keeps the PEM files of several pairs
// apart in one directory. Both encodings are derived from the same PEM file, so the two keys
// belong together.
KeyPair makeKeyPair(const TemporaryDirectory& directory, const std::string& name, const std::string& options)
{
    const std::string pem = (directory / (name + ".pem")).string();
    // The error stream is dropped because OpenSSL writes its progress there while it generates a
    // key.
    run("openssl genpkey " + options + " -out '" + pem + "' 2>/dev/null");
    // -nocrypt leaves the PKCS #8 key without a password, and -w0 keeps the Base64 on one line: a
    // line break would make the public key invalid inside the JSON arguments. The order of the two
    // values follows the fields of KeyPair.
    return {run("openssl pkcs8 -topk8 -nocrypt -in '" + pem + "' -outform DER | base64 -w0"),
        run("openssl pkey -in '" + pem + "' -pubout -outform DER | base64 -w0")};
}

// The damaged package depends on this text: it looks for the Base64 of its first word, so a
// different beginning needs a different replacement there.
const std::string kPayload = "hello payload";

// An empty passphrase gives a package without encryption and an empty signing key one without a
// signature, so the two arguments choose the kind of package. The returned path goes straight into
// the tool's arguments.
std::string writePackage(const TemporaryDirectory& directory, const std::string& name, const std::string& passphrase,
    const std::string& signingKey)
{
    const bfs::path path = directory / name;
    SynchronizedRazIo writer(path);
    SynchronizedRazIo::IoError_t error = SynchronizedRazIo::IoOk;
    // Cheap work parameters: the test needs the label, not the strength.
    EXPECT_TRUE(writer.write(kPayload, passphrase, signingKey, 5000, &error, {1, 1024, 1})) << writer.lastError;
    return path.string();
}

// Writes the expected verify_raz result with its members in the answer's order. isSigned tells
// that a signature is present, valid that it was verified with the given key; a signed package
// checked without a key is therefore true, false.
std::string verdict(bool isSigned, bool valid, const std::string& keySource, const std::string& message,
    const std::string& protection)
{
    return std::string(R"({"signed":)") + (isSigned ? "true" : "false") + R"(,"signature_valid":)" +
           (valid ? "true" : "false") + R"(,"key_source":")" + keySource + R"(","message":")" + message +
           R"(","protection":")" + protection + R"("})";
}

} // namespace

// Each block ends its agent before the next one starts on the same home, so a path that a later
// agent reports can only have come from the stored settings.
TEST(AgentEngineToolsProcess, TheEmuPackPathPersistsAcrossAgents)
{
    TemporaryDirectory home;
    TemporaryDirectory usable;
    TemporaryDirectory bare;
    // The common/uscif directory is what the tool takes as the mark of an EmuPack; an empty one
    // suffices.
    bfs::create_directories(usable.path() / "common" / "uscif");
    const std::string usablePath = usable.path().string();
    const std::string barePath = bare.path().string();
    const std::string notSet = "ccs-base-path is not set. JTAG programming is disabled; set it with set_ccs_base_path.";
    {
        RealAgent agent(home);
        const ToolAnswer unset = agent.tool("get_ccs_base_path");
        EXPECT_FALSE(unset.isError);
        EXPECT_EQ(unset.text, notSet);
        EXPECT_EQ(compact(unset), pathResult("", false));

        // Leaving the argument out is an error, unlike the empty string used further down, which
        // clears the setting.
        const ToolAnswer missing = agent.tool("set_ccs_base_path");
        EXPECT_TRUE(missing.isError);
        EXPECT_EQ(missing.text, "set_ccs_base_path requires a string 'path'.");

        const ToolAnswer set = agent.tool("set_ccs_base_path", pathArgument(usablePath));
        EXPECT_FALSE(set.isError) << set.text;
        EXPECT_EQ(set.text, "ccs-base-path set to " + usablePath + ". JTAG programming and probe detection are enabled.");
        EXPECT_EQ(compact(set), pathResult(usablePath, true));
    }
    {
        RealAgent agent(home);
        const ToolAnswer got = agent.tool("get_ccs_base_path");
        EXPECT_EQ(got.text, "ccs-base-path = " + usablePath);
        EXPECT_EQ(compact(got), pathResult(usablePath, true));

        // A tree without the probe utilities is stored all the same, with a warning.
        const ToolAnswer set = agent.tool("set_ccs_base_path", pathArgument(barePath));
        EXPECT_FALSE(set.isError) << set.text;
        EXPECT_EQ(set.text, "ccs-base-path set to " + barePath + ", but it does not look like a TI EmuPack (no "
                            "common/uscif directory). JTAG detection will not work until a valid EmuPack path is "
                            "provided.");
        // The path is kept while jtagAvailable is false: the flag tells whether the tree looks
        // usable, not whether a path is set.
        EXPECT_EQ(compact(set), pathResult(barePath, false));
    }
    {
        RealAgent agent(home);
        const ToolAnswer got = agent.tool("get_ccs_base_path");
        EXPECT_FALSE(got.isError);
        EXPECT_EQ(got.text,
            "ccs-base-path = " + barePath + " (warning: no common/uscif directory found; JTAG may not work)");
        EXPECT_EQ(compact(got), pathResult(barePath, false));

        // Clearing is a success of its own and goes through the same stored setting, which the
        // last agent then confirms by answering as on a fresh home.
        const ToolAnswer cleared = agent.tool("set_ccs_base_path", pathArgument(""));
        EXPECT_FALSE(cleared.isError);
        EXPECT_EQ(cleared.text, "Cleared ccs-base-path; JTAG programming is now disabled.");
        EXPECT_EQ(compact(cleared), pathResult("", false));
    }
    RealAgent agent(home);
    const ToolAnswer got = agent.tool("get_ccs_base_path");
    EXPECT_EQ(got.text, notSet);
    EXPECT_EQ(compact(got), pathResult("", false));
}

TEST(AgentEngineToolsProcess, AnUnwritableSettingsFileIsReported)
{
    TemporaryDirectory home;
    TemporaryDirectory usable;
    // The path itself is a good one, so that the refusal below can come from the settings file
    // alone.
    bfs::create_directories(usable.path() / "common" / "uscif");
    const bfs::path settings = home.path() / ".tvx_v2_settings.ini";
    {
        RealAgent agent(home); // makes the settings file
        EXPECT_FALSE(agent.tool("get_ccs_base_path").isError);
    }
    // The permissions can be changed only on a file that exists; stopping here also tells a wrong
    // file name from a failed write.
    ASSERT_TRUE(bfs::exists(settings));
    // Read permission stays, as the next agent and this test still read the file. Mode bits do not
    // hold back root, so the expected failure presumes an ordinary user.
    bfs::permissions(settings, bfs::owner_read | bfs::group_read | bfs::others_read);
    const std::string before = hextest::readFile(settings);

    RealAgent agent(home);
    const ToolAnswer refused = agent.tool("set_ccs_base_path", pathArgument(usable.path().string()));
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "Failed to set ccs-base-path: The setting is in effect for this session, but the settings "
                            "file " + settings.string() + " could not be written.");
    EXPECT_TRUE(refused.structured.IsNull());
    // The failed write must leave the old content byte for byte, neither cut short nor partly
    // replaced.
    EXPECT_EQ(hextest::readFile(settings), before);
}

TEST(AgentEngineToolsProcess, RealPortsAndTargets)
{
    TemporaryDirectory home;
    // The home is new, so no EmuPack path is set. The ports depend on the machine, which is why
    // the checks below compare the text with the structured answer and not with fixed names.
    RealAgent agent(home);
    // Without an EmuPack the engine lists serial ports only and says why.
    const ToolAnswer ports = agent.tool("list_ports");
    ASSERT_FALSE(ports.isError) << ports.text;
    ASSERT_TRUE(ports.structured.IsObject());
    EXPECT_FALSE(ports.structured["jtagAvailable"].GetBool());
    EXPECT_STREQ(ports.structured["ccsBasePath"].GetString(), "");
    const rapidjson::Value& notes = ports.structured["notes"];
    // Exactly one note is expected, which also makes notes[0] valid and its line the last of the
    // text.
    ASSERT_EQ(notes.Size(), 1u);
    const std::string lastLine = std::string("\nNote: ") + notes[0].GetString();
    // Compares the end of the text. The smaller of the two sizes is subtracted so that the
    // unsigned difference cannot wrap: with a text of 10 characters and a line of 30 it is 10 - 10
    // = 0, and the whole text is compared and fails in the normal way.
    EXPECT_EQ(ports.text.substr(ports.text.size() - std::min(ports.text.size(), lastLine.size())), lastLine);
    const bool none = ports.structured["ports"].Empty();
    // A machine without serial ports goes straight from the first sentence to the note; otherwise
    // the first port listed has to be a serial one.
    EXPECT_EQ(ports.text.rfind(none ? "No connection ports detected.\nNote: " : "Detected ports:\n  - [serial] ", 0),
        0u)
        << ports.text;

    const ToolAnswer targets = agent.tool("list_targets");
    ASSERT_FALSE(targets.isError) << targets.text;
    ASSERT_TRUE(targets.structured.IsObject());
    // The expected text is rebuilt from the structured answer, one line for each target with its
    // options as option[interface], so the two forms of the answer cannot drift apart whatever
    // targets the engine offers.
    std::string text = "Available targets (--target=<name>_<option>; each option's interface in brackets):";
    std::size_t options = 0;
    for (const auto& target : targets.structured["targets"].GetArray())
    {
        text += std::string("\n  ") + target["name"].GetString() + ":";
        for (const auto& option : target["options"].GetArray())
        {
            ++options;
            // No EmuPack is set in this home, so an option that needs JTAG must not be offered.
            EXPECT_STRNE(option["interface"].GetString(), "jtag") << option["targetId"].GetString();
            text += std::string(" ") + option["option"].GetString() + "[" + option["interface"].GetString() + "]";
        }
    }
    // Keeps an empty list from passing, since the text rebuilt from it would agree with an empty
    // answer.
    EXPECT_GT(options, 0u);
    // The count is of options, not of targets: two targets with three options each give 6.
    EXPECT_EQ(targets.structured["count"].GetUint64(), options);
    EXPECT_EQ(targets.text, text);
}

TEST(AgentEngineToolsProcess, VerifyRaz)
{
    TemporaryDirectory files;
    // Two algorithms, so that each signature can also be checked against a valid key of the other
    // kind, which must give "Invalid signature." and not a tool error.
    const KeyPair ed25519 = makeKeyPair(files, "ed25519", "-algorithm ed25519");
    const KeyPair rsa = makeKeyPair(files, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    const std::string signedEd25519 = writePackage(files, "signed-ed25519.raz", "", ed25519.privateKey);
    const std::string signedRsa = writePackage(files, "signed-rsa.raz", "", rsa.privateKey);
    const std::string unsignedIntact = writePackage(files, "unsigned.raz", "", "");
    const std::string aes2 = writePackage(files, "aes2.raz", "a passphrase", "");
    // The payload's first bytes changed under its checksum.
    const std::string damaged = (files / "damaged.raz").string();
    // "hello" begins aGVsbG8 in Base64; with t in place of s the third byte group ends in m, so
    // the payload reads "hemlo" at the same length. The file stays well formed and just the
    // checksum no longer fits.
    hextest::writeFile(damaged, hextest::replaceOnce(hextest::readFile(unsignedIntact), "aGVsbG8", "aGVtbG8"));

    // An empty key in a row means that no public key is passed. For the package signed with
    // Ed25519, its own key gives a valid signature, no key gives key_source "none", and the RSA
    // key gives "provided" with signature_valid false; signed is true in all three.
    const struct
    {
        std::string raz;
        std::string key;
        std::string structured;
        std::string text;
    } cases[] = {
        {signedEd25519, ed25519.publicKey, verdict(true, true, "provided", "Signature valid.", "none"),
            "Signature valid. Payload protection: none."},
        {signedRsa, rsa.publicKey, verdict(true, true, "provided", "Signature valid.", "none"),
            "Signature valid. Payload protection: none."},
        {signedEd25519, "", verdict(true, false, "none", "No public key to verify against.", "none"),
            "No public key to verify against. Payload protection: none."},
        {signedEd25519, rsa.publicKey, verdict(true, false, "provided", "Invalid signature.", "none"),
            "Invalid signature. Payload protection: none."},
        {signedRsa, ed25519.publicKey, verdict(true, false, "provided", "Invalid signature.", "none"),
            "Invalid signature. Payload protection: none."},
        {unsignedIntact, "", verdict(false, false, "none", "File is not signed.", "none"),
            "File is not signed. Payload protection: none."},
        {damaged, "", verdict(false, false, "none", "File is not signed, and its payload is corrupt (invalid checksum).",
                              "none"),
            "File is not signed, and its payload is corrupt (invalid checksum). Payload protection: none."},
        // The label is read without the passphrase; the payload's tag is not examined.
        {aes2, "", verdict(false, false, "none", "File is not signed.", "aes2"),
            "File is not signed. Payload protection: aes2."},
    };
    TemporaryDirectory home;
    RealAgent agent(home);
    for (const auto& c : cases)
    {
        // The public_key member is left out altogether when there is no key, instead of being sent
        // as an empty string.
        const std::string arguments = c.key.empty()
                                          ? R"({"raz_file":")" + c.raz + R"("})"
                                          : R"({"raz_file":")" + c.raz + R"(","public_key":")" + c.key + R"("})";
        const ToolAnswer answer = agent.tool("verify_raz", arguments);
        // A bad signature or a corrupt payload is a result of the check, so isError stays false in
        // each row.
        EXPECT_FALSE(answer.isError) << c.raz;
        EXPECT_EQ(compact(answer), c.structured) << c.raz;
        EXPECT_EQ(answer.text, c.text) << c.raz;
    }

    // A missing file is a finding: both booleans false and why the protection could not be read.
    const ToolAnswer missing = agent.tool("verify_raz", R"({"raz_file":")" + (files / "none.raz").string() + R"("})");
    EXPECT_FALSE(missing.isError);
    ASSERT_TRUE(missing.structured.IsObject());
    EXPECT_FALSE(missing.structured["signed"].GetBool());
    EXPECT_FALSE(missing.structured["signature_valid"].GetBool());
    EXPECT_STREQ(missing.structured["key_source"].GetString(), "none");
    // The answer has protection_error in place of protection, so a caller cannot mistake an unread
    // label for "none".
    EXPECT_FALSE(missing.structured.HasMember("protection"));
    ASSERT_TRUE(missing.structured.HasMember("protection_error"));
    const std::string message = missing.structured["message"].GetString();
    const std::string error = missing.structured["protection_error"].GetString();
    EXPECT_FALSE(error.empty());
    // The wording of both parts is taken from the structured answer; what is fixed here is how the
    // text joins them.
    EXPECT_EQ(missing.text, message + " The payload protection could not be read. " + error);

    // A key is passed so that the file argument is the one thing absent. In contrast to a path
    // that leads nowhere, this is a misuse of the tool and therefore an error without structured
    // content.
    const ToolAnswer noFile = agent.tool("verify_raz", R"({"public_key":")" + rsa.publicKey + R"("})");
    EXPECT_TRUE(noFile.isError);
    EXPECT_EQ(noFile.text, "verify_raz requires a string 'raz_file'.");
    EXPECT_TRUE(noFile.structured.IsNull());
}

} // namespace agent_test
