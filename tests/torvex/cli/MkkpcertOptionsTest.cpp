// mkkpcert's options as its option group parses them: the refusals in their order with their statuses, and
// the values a run settles on.
#include "../../hex/HexTestSupport.h"
#include "RazTestOptions.h"
#include "torvex/cli/MkkpcertOptions.h"

#include <boost/program_options.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace cli;
using hextest::TemporaryDirectory;
namespace po = boost::program_options;

po::variables_map mkkpcertOptions(std::vector<std::string> arguments)
{
    return commandLineOptions("mkkpcert", std::move(arguments));
}

// The refusal tests read the message and exit status out of state, the values test reads run.
struct Settled
{
    bool ok = false;
    AuthoringStateRecord state;
    MkkpcertRun run;
};

// State and run are new for each call, so no message or value of one argument list can reach the
// next.
Settled settle(const std::vector<std::string>& arguments)
{
    Settled settled;
    settled.ok = readMkkpcertOptions(settled.state, mkkpcertOptions(arguments), settled.run);
    return settled;
}

TEST(MkkpcertOptions, RefusalsInTheirOrder)
{
    TemporaryDirectory directory;
    // The rows share this path. Nothing may create a file there while they run, because a path
    // that exists is refused with status 1 ahead of every check listed here.
    const std::string out = (directory / "cert.bin").string();
    // A complete set of required options, the same one that settles in ValuesARunSettlesOn, so a
    // row built on it is refused for what the row adds. The test makes neither fek.pem nor
    // k.session: these refusals come from the options alone.
    const std::vector<std::string> keyset = {"--ti-fek=fek.pem", "--keyset=k.session", "--keyset-password=pw", out};
    // Puts the row's own options in front, which keeps the certificate path last. The list is
    // taken by value, so the insertion does not touch the row.
    const auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), keyset.begin(), keyset.end());
        return arguments;
    };
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // Shared by the two rows that give one fingerprint each without a PIN.
    const std::string fpNeedsPin = "Please specify --pkcs11-pin for the token holding the signing keys.";
    // Expected both when no fingerprint is given and when both are but --keys is left at its
    // default: that default includes smek and bmek, which no fingerprint covers.
    const std::string needKeyset = "Please specify --keyset: it holds the keys no fingerprint names. A run with both "
                                   "signing keys on a token and --keys naming neither encryption key needs no session.";
    // A row may break several rules, and its message then shows which check comes first: a lone
    // path lacks both the field encryption key and the keyset, and is told of the former. Many
    // values sit just past a limit: msv 1000000 has seven digits, mpk-opt 400 needs 11 bits,
    // mek-opt 0x20 needs six, and the 17-digit mask is one digit too long. An --ext-otp of 0102 is
    // 16 bits, so size 8 is too small and 12 is not whole bytes. The group name swrev is reported
    // by its member sr-app.
    const Row rows[] = {
        {{"--ti-fek=fek.pem"}, 2, "Please specify the certificate file to create."},
        {{out}, 2, "Please specify --ti-fek, the TI Field Encryption Key of the silicon revision."},
        // The PIN is checked before the keyset is looked at.
        {{"--ti-fek=fek.pem", "--sign-pubkey-fp=AB", "--keyset=missing.session", out}, 2, fpNeedsPin},
        {{"--ti-fek=fek.pem", "--sign-pubkey-fp-backup=AB", out}, 2, fpNeedsPin},
        {{"--ti-fek=fek.pem", "--keyset", "", out}, 2, "Please specify --keyset-password."},
        {with({"--keycnt=0"}), 2, "Invalid --keycnt (the device holds one or two Manufacturer key sets)."},
        {with({"--keycnt=-1"}), 2, "Invalid --keycnt (the device holds one or two Manufacturer key sets)."},
        {with({"--keycnt=1", "--keyrev=backup", "--keys=smpk,smek"}), 2,
            "The --keyrev key set is not among the --keycnt sets programmed."},
        {with({"--keyrev=Backup"}), 2,
            "Invalid --keyrev (secondary selects the Secondary key set, backup the Backup one)."},
        {with({"--msv=1000000"}), 2,
            "Invalid --msv '1000000' (a hexadecimal number, the F29H85x field holds six hex digits)."},
        {with({"--sr-app=-1"}), 2, "A software revision is a count from 0 to 32."},
        {with({"--sr-sbl=33"}), 2, "A software revision is a count from 0 to 32."},
        {with({"--sr-ssu=65"}), 2, "The security configuration revision is a count from 0 to 64."},
        {with({"--ext-otp-size=8"}), 2,
            "--ext-otp-index, --ext-otp-size and --ext-otp-protect describe --ext-otp, which is not given."},
        {with({"--ext-otp=0x"}), 2, "Invalid --ext-otp (whole bytes, as hexadecimal digits)."},
        {with({"--ext-otp=abc"}), 2, "Invalid --ext-otp (whole bytes, as hexadecimal digits)."},
        {with({"--ext-otp=zz"}), 2, "Invalid --ext-otp 'zz' (hexadecimal digits)."},
        {with({"--ext-otp=0102", "--ext-otp-size=12"}), 2,
            "--ext-otp-size is given in bits, above zero and a whole number of bytes."},
        {with({"--ext-otp=0102", "--ext-otp-size=8"}), 2, "--ext-otp-size 8 is less than the 16 bits of --ext-otp."},
        {with({"--ext-otp=01", "--ext-otp-index=4"}), 2,
            "--ext-otp-index is given in bits, not negative and a whole number of bytes."},
        {with({"--protect=smpk,nope"}), 2, "Invalid --protect field 'nope'."},
        {with({"--keys=swrev"}), 2,
            "Invalid --keys field 'sr-app' (the Manufacturer keys are smpk, smek, bmpk and bmek)."},
        {with({"--keys=none"}), 2, "--keys always includes smpk: the Secondary key signs the certificate."},
        {with({"--keys=smpk,bmek", "--keycnt=1"}), 2,
            "--keys cannot program bmek without bmpk: the device holds them as a set."},
        {with({"--keys=smpk"}), 2, "--keycnt 2 programs a Backup key set, which --keys leaves out."},
        {{"--ti-fek=fek.pem", out}, 2, needKeyset},
        {{"--ti-fek=fek.pem", "--sign-pubkey-fp=AB", "--sign-pubkey-fp-backup=CD", "--pkcs11-pin=1", out}, 2,
            needKeyset},
        {with({"--sign-pubkey-fp=AB", "--pkcs11-pin=1"}), 2,
            "--sign-pubkey-fp puts the Secondary key on a token, so --sign-pubkey-fp-backup has to do the same for "
            "the Backup key."},
        {with({"--sign-pubkey-fp-backup=CD", "--pkcs11-pin=1", "--keys=smpk,smek", "--keycnt=1"}), 2,
            "--sign-pubkey-fp-backup names a Backup key that --keys leaves out."},
        {with({"--sign-pubkey-fp-backup=CD", "--pkcs11-pin=1"}), 2,
            "--sign-pubkey-fp-backup puts the Backup key on a token, so --sign-pubkey-fp has to do the same for the "
            "Secondary key."},
        {with({"--mpk-opt=400"}), 2,
            "Invalid --mpk-opt '400' (a hexadecimal number, the F29H85x field holds 10 bits)."},
        {with({"--mek-opt=0x20"}), 2,
            "Invalid --mek-opt '0x20' (a hexadecimal number, the F29H85x field holds 5 bits)."},
        {with({"--ext-otp=01", "--ext-otp-protect=0x"}), 2,
            "Invalid --ext-otp-protect '' (a 64-bit mask, up to 16 hexadecimal digits)."},
        {with({"--ext-otp=01", "--ext-otp-protect=12345678901234567"}), 2,
            "Invalid --ext-otp-protect '12345678901234567' (a 64-bit mask, up to 16 hexadecimal digits)."},
        {with({"--ext-otp=01", "--ext-otp-protect=fg"}), 2,
            "Invalid --ext-otp-protect 'fg' (a 64-bit mask, up to 16 hexadecimal digits)."},
        {with({"--signing-algorithm=PSS"}), 2, "Invalid --signing-algorithm 'PSS' (pkcs1v15 or pss)."},
    };
    for (const Row& row : rows)
    {
        // The expectations below do not stop the loop, so the trace is what tells one failing row
        // from another.
        SCOPED_TRACE(row.message);
        const Settled settled = settle(row.arguments);
        EXPECT_FALSE(settled.ok);
        // The whole text is compared, so rewording a refusal means changing its row as well.
        EXPECT_EQ(settled.state.message, row.message);
        EXPECT_EQ(settled.state.exitStatus, row.status);
    }
}

TEST(MkkpcertOptions, AnythingAtTheCertificatePathIsRefusedWithStatusOne)
{
    TemporaryDirectory directory;
    const std::string file = (directory / "file.bin").string();
    hextest::writeFile(file, "kept");
    const std::string dangling = (directory / "dangling.bin").string();
    // The link's target does not exist, so a check that follows links, as std::filesystem::exists
    // does, would report nothing there. The link itself has to count as something at the path.
    std::filesystem::create_symlink((directory / "nowhere").string(), dangling);
    // A regular file, a directory and a dangling link get the same message and status.
    for (const std::string& path : {file, directory.path().string(), dangling})
    {
        SCOPED_TRACE(path);
        // Refused before any other option is looked at.
        const Settled settled = settle({path});
        EXPECT_FALSE(settled.ok);
        EXPECT_EQ(settled.state.message,
            path + " already exists; a key-provisioning certificate is never written over one that is there.");
        EXPECT_EQ(settled.state.exitStatus, 1);
    }
    // The refusal must come before the file is opened for writing, which would have emptied it.
    EXPECT_EQ(hextest::readFile(file), "kept");
}

TEST(MkkpcertOptions, ValuesARunSettlesOn)
{
    TemporaryDirectory directory;
    const std::string out = (directory / "cert.bin").string();
    const std::vector<std::string> base = {"--ti-fek=fek.pem", "--keyset=k.session", "--keyset-password=pw", out};

    // Only the required options are given, so each value below is a default.
    Settled defaults = settle(base);
    ASSERT_TRUE(defaults.ok) << defaults.state.message;
    EXPECT_EQ(defaults.run.keyCount, 2);
    // The key revision has to lie within the key count: 1 fits any count, while backup with
    // --keycnt=1 is refused above.
    EXPECT_EQ(defaults.run.keyRevision, 1);
    EXPECT_FALSE(defaults.run.msvGiven);
    EXPECT_EQ(defaults.run.srSbl, 1);
    EXPECT_EQ(defaults.run.srSsu, 1);
    EXPECT_TRUE(defaults.run.extOtp.empty());
    // Sixteen bytes even when no mask is given, the same length as with one.
    EXPECT_EQ(defaults.run.extOtpProtect, std::vector<uint8_t>(16, 0));
    // The default covers both key sets, as the default key count of 2 demands; smpk alone is
    // refused with that count.
    EXPECT_EQ(defaults.run.keys, (KpFieldSet{"bmek", "bmpk", "smek", "smpk"}));
    EXPECT_EQ(defaults.run.signingScheme, 0);
    EXPECT_TRUE(defaults.run.secondaryFromKeyset());
    EXPECT_TRUE(defaults.run.backupFromKeyset());

    // Several values sit on the last one allowed: 64 for sr-ssu, 3ff for the 10 bits of mpk-opt
    // and 1f for the 5 bits of mek-opt. The refusal rows use the next value up.
    std::vector<std::string> arguments = {"--keyrev=2", "--sr-ssu=64", "--sr-app=0", "--msv=0xABCDEF",
        "--ext-otp=0102", "--ext-otp-size=32", "--ext-otp-index=16", "--ext-otp-protect=ff", "--mpk-opt=3ff",
        "--mek-opt=1f", "--signing-algorithm=pss"};
    arguments.insert(arguments.end(), base.begin(), base.end());
    const Settled given = settle(arguments);
    ASSERT_TRUE(given.ok) << given.state.message;
    EXPECT_EQ(given.run.keyRevision, 2);
    EXPECT_EQ(given.run.srSsu, 64);
    EXPECT_EQ(given.run.srApp, 0);
    // A flag of its own tells a given value from an absent one, since any number, zero included,
    // could be given.
    EXPECT_TRUE(given.run.msvGiven);
    EXPECT_EQ(given.run.msv, 0xABCDEFu);
    // Zero-extended in front to the given size.
    EXPECT_EQ(given.run.extOtp, (std::vector<uint8_t>{0, 0, 1, 2}));
    // Size and index stay in bits while the data is held in bytes: 32 bits are the four bytes
    // above.
    EXPECT_EQ(given.run.extOtpSize, 32);
    EXPECT_EQ(given.run.extOtpIndex, 16);
    // The 64-bit mask is written as eight bytes, most significant first, and then repeated: ff
    // becomes seven zero bytes and 0xff, twice over.
    EXPECT_EQ(given.run.extOtpProtect,
        (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0xff}));
    EXPECT_EQ(given.run.mpkOptions, 0x3FFu);
    EXPECT_EQ(given.run.mekOptions, 0x1Fu);
    EXPECT_EQ(given.run.signingScheme, 1);

    // Key count 1 needs only the Secondary signing key; a token Secondary key then needs no keyset at all.
    const Settled single = settle({"--keycnt=1", "--keys=smpk", "--sign-pubkey-fp=AB", "--pkcs11-pin=1",
        "--ti-fek=fek.pem", out});
    ASSERT_TRUE(single.ok) << single.state.message;
    // False although no Backup fingerprint is given: with one key set there is no Backup signature
    // to make.
    EXPECT_FALSE(single.run.backupFromKeyset());
    EXPECT_TRUE(single.run.keysetPath.empty());
    // Both signing keys are on the token and --keys names neither smek nor bmek, so nothing is
    // left for a keyset to supply. With the default --keys the same fingerprints are refused for
    // want of one.
    const Settled tokens = settle({"--keys=smpk,bmpk", "--sign-pubkey-fp=AB", "--sign-pubkey-fp-backup=CD",
        "--pkcs11-pin=1", "--ti-fek=fek.pem", out});
    EXPECT_TRUE(tokens.ok) << tokens.state.message;
}

} // namespace
