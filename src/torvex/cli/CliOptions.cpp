/*
 * Builds the option tables for both passes over the command line and prints the help text from
 * them. parseCommandLine uses the general and first-stage tables to find the command word, checks
 * it with isKnownCommand, then parses the same arguments again with the tables from
 * commandOptions. A command's builder fills a visible table, a hidden one and a positional list;
 * the parser accepts both tables, while the help shows the visible one. The tables fix only the
 * type of a value: ranges and word lists in the help texts are not checked here.
 */
#include "torvex/cli/CliOptions.h"

#include "torvex/host/ToolVersion.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace cli {

namespace {

// Visible descriptions are laid out for an 80-column line with at least 40 columns of help text.
constexpr unsigned kLineLength = 80;
// Caps the column of option names at 80 - 40 = 40 characters; the help of a longer name starts on
// the next line. Boost asserts that this stays below the line length minus one.
constexpr unsigned kMinDescriptionLength = 40;

// Boost prints a non-empty caption followed by a colon, so a caption ending in "\noptions" gives
// the usage line and then "options:". The usage line is plain text: no option is marked required,
// so a missing --target passes the parser.
po::options_description visibleDescription(const std::string& caption)
{
    return po::options_description(caption, kLineLength, kMinDescriptionLength);
}

// The table that receives the pointer owns and frees it, so each option needs a call of its own.
// With no default, an option that was not given is absent from the map and count() is 0.
po::typed_value<std::string>* text()
{
    return po::value<std::string>();
}

// Reads decimal only: "abc", "0x10" or a number outside int32_t makes the parser throw, which
// parseCommandLine turns into status 2, or status 1 when the value came from the option file.
po::typed_value<int32_t>* integer()
{
    return po::value<int32_t>();
}

// Takes no value on the command line, but an option file writes it as "name = true". Because of
// the default it is in the map even when not given, so test its value, not count().
po::typed_value<bool>* flag()
{
    return po::bool_switch()->default_value(false);
}

const char* const kDebugPasswordHelp =
    "F29x JTAG targets only: the C29 debug password of the security configuration active on the device, "
    "presented over the SEC-AP on connect, as 32 hex digits as the seccfg profile spells it (default: the "
    "SDK's default debug password)";

// The F29x signing and keyset options shared by dared (hidden) and dared-cp (visible).
void addKeyOptions(po::options_description& description)
{
    // A command that calls this must not declare one of these names itself: Boost accepts the
    // second declaration and reports the name as ambiguous once it is used.
    description.add_options()
        ("sign-pubkey-fp", text(), "F29x only: signature public key fingerprint (SHA-1/256)")
        ("swrv", integer(), "F29x only: software revision recorded in the image certificates, for anti-rollback, "
                            "1 to 64 (default 1)")
        ("pkcs11-pin", text(), "F29x only: smart card PIN")
        ("keyset-password", text(), "F29x only: password protecting the keyset")
        ("keyrev", text(), "F29x only: Manufacturer key set to sign and encrypt with: secondary (default) or backup")
        ("sign-key-file", text(), "F29x only: signature key PEM file")
        ("keyset", text(), "F29x only: keyset holding the Manufacturer keys (.session)");
}

// parseCommandLine moves a former name's value unchanged to the current name, so both need the
// same type. That holds while every current name in kFormerNames is a text() option; an integer()
// one would fail when read. Boost copies the description, so the temporary string may go.
void addFormerNames(po::options_description& description)
{
    for (const auto& [former, current] : kFormerNames)
        description.add_options()(former, text(), (std::string("former name of --") + current).c_str());
}

// Each name takes exactly one value, in the order given, and one value too many makes the parser
// throw. Every name listed must also be declared in one of the command's tables, or the parser
// rejects the value as an unknown option.
void addPositionals(CommandOptions& options, std::initializer_list<const char*> names)
{
    options.positionals.add("command", 1);
    for (const char* name : names)
        options.positionals.add(name, 1);
}

CommandOptions loadOptions()
{
    CommandOptions options{visibleDescription("load --port=<port> [options] <raz file>\noptions"), {}, {}};
    options.visible.add_options()
        ("port", text(), "port/adapter")
        ("passphrase", text(), "raz decryption passphrase")
        ("config-file", text(), "specify file with command line options")
        ("print-progress", flag(), "print progress information");
    // The second pass sees the command word again, so each command has to declare "command" as
    // well.
    options.hidden.add_options()("command", text(), "")("in", text(), "");
    addPositionals(options, {"in"});
    return options;
}

// The visible table stays empty because printHelp writes the get and set lines itself.
CommandOptions getOptions()
{
    CommandOptions options{visibleDescription(""), {}, {}};
    options.hidden.add_options()("command", text(), "")("setting-name", text(), "");
    addPositionals(options, {"setting-name"});
    return options;
}

CommandOptions setOptions()
{
    CommandOptions options{visibleDescription(""), {}, {}};
    // The value stays text whatever the setting is. "set name" alone parses too and leaves
    // setting-value out of the map.
    options.hidden.add_options()("command", text(), "")("setting-name", text(), "")("setting-value", text(), "");
    addPositionals(options, {"setting-name", "setting-value"});
    return options;
}

CommandOptions extractOptions()
{
    CommandOptions options{visibleDescription("extract [options] <raz file> [<hex file>]\noptions"), {}, {}};
    options.visible.add_options()("passphrase", text(), "raz encryption passphrase");
    options.hidden.add_options()("command", text(), "")("in", text(), "")("out", text(), "");
    // With "extract a.raz" only "in" is filled; "out" is then absent from the map, not empty.
    addPositionals(options, {"in", "out"});
    return options;
}

CommandOptions payloadOptions()
{
    CommandOptions options{visibleDescription(""), {}, {}};
    options.hidden.add_options()
        ("command", text(), "")
        ("in", text(), "")
        ("in-width", integer(), "")
        ("out", text(), "")
        ("out-width", integer(), "")
        ("append-crc", flag(), "append CRC");
    // The order matters here, since the widths must land on the integer options: "payload a 8 b
    // 16" gives in=a, in-width=8, out=b, out-width=16.
    addPositionals(options, {"in", "in-width", "out", "out-width"});
    return options;
}

CommandOptions daredOptions()
{
    CommandOptions options{
        visibleDescription("dared --target=<target> [options] [<binary file>] [<raz file>]\noptions"), {}, {}};
    // bitrate, ta and sa carry defaults, so they are always in the map and defaulted() tells
    // whether the user gave them. An option file replaces a default but not a command-line value:
    // "bitrate = 250000" wins over 500000, yet loses to --bitrate=1000000. The CAN IDs are text
    // because integer() refuses "0x770". An exact name beats an abbreviation, so --ta is not taken
    // for --target here.
    options.visible.add_options()
        ("sector-mask", text(), "sector mask")
        ("keys", text(), "security keys")
        ("debug-password", text(), kDebugPasswordHelp)
        ("target", text(), "target configuration")
        ("append-crc", flag(), "append CRC")
        ("allow-otp", flag(), "allow OTP programming")
        ("allow-seccfg", flag(), "allow security configuration programming (F29x HS-FS images carrying seccfg blocks)")
        ("allow-irreversible", flag(),
            "acknowledge the IRRECOVERABLE/LOCKOUT consequences of the security configuration (see --explain-only) "
            "and write the raz anyway")
        ("seccfg", text(),
            "program the .lua security-configuration profile on an F29x HS-FS device, alone or alongside the binary")
        ("seccfg-template", text(), "as --seccfg, but selecting a built-in template by name (from the targets folder)")
        ("ssu-mode", integer(), "build the --seccfg profile as if its ssu_mode were 1, 2 or 3, leaving the file unchanged")
        ("explain-only", flag(),
            "print the human-readable security-configuration consequence report and exit without writing an raz "
            "(F29x binary or --seccfg profile)")
        ("explain-only-json", flag(),
            "print the security-configuration consequence report as one JSON document and exit without writing an "
            "raz (F29x binary or --seccfg profile)")
        ("bitrate", text()->default_value("500000"),
            "CAN bit-rate: <rate>, <rate>/<data rate> for CAN FD with bit-rate switching, an optional @<sample point "
            "%> per phase, or a JSON object")
        ("ta", text()->default_value("0x770"), "CAN ID for target address")
        ("sa", text()->default_value("0x778"), "CAN ID for source address")
        ("passphrase", text(), "raz encryption passphrase")
        ("config-file", text(), "specify file with command line options");
    options.hidden.add_options()
        ("command", text(), "")
        ("in", text(), "")
        ("out", text(), "")
        ("print-out-info", flag(), "")
        ("print-cert-info", flag(), "")
        ("print-seccfg-info", flag(), "");
    // Hidden options still count when the parser resolves abbreviations: --key could mean keys,
    // keyset, keyset-password or keyrev and is refused as ambiguous, while --keys matches exactly.
    addKeyOptions(options.hidden);
    // Needs addKeyOptions in the same command, as the former names are mapped onto keyset,
    // keyset-password and keyrev.
    addFormerNames(options.hidden);
    addPositionals(options, {"in", "out"});
    return options;
}

// Has neither the key options nor the former names, so --keyset and --vdq-session are refused as
// unknown.
CommandOptions daredKpOptions()
{
    CommandOptions options{visibleDescription("dared-kp --target=<target> --otp-kw=<TI keywriter image> [options] "
                                              "<key binary file> [<raz file>]\noptions"),
        {}, {}};
    options.visible.add_options()
        ("target", text(), "target configuration")
        ("otp-kw", text(), "keywriter binary file")
        ("dry-run", flag(), "keys are not committed")
        ("debug-password", text(), kDebugPasswordHelp)
        ("explain-only", flag(),
            "print the human-readable key-provisioning consequence report and exit without writing an raz")
        ("explain-only-json", flag(),
            "print the key-provisioning consequence report as one JSON document and exit without writing an raz")
        ("passphrase", text(), "raz encryption passphrase")
        ("config-file", text(), "specify file with command line options");
    options.hidden.add_options()
        ("command", text(), "")
        ("in", text(), "")
        ("out", text(), "")
        ("print-out-info", flag(), "")
        ("print-key-info", flag(), "");
    addPositionals(options, {"in", "out"});
    return options;
}

CommandOptions daredCpOptions()
{
    CommandOptions options{
        visibleDescription("dared-cp --target=<target> [options] [<binary file>] [<raz file>]\noptions"), {}, {}};
    // The help lists options in the order they are added, so the visible table is filled in three
    // steps to put the key options before passphrase and config-file. hsmrt-swrv has no stored
    // default because its default depends on --swrv; it is absent from the map unless given.
    options.visible.add_options()
        ("seccfg", text(), "sign a .lua security-configuration profile into the raz, alone or alongside the binary")
        ("seccfg-template", text(), "as --seccfg, but selecting a built-in template by name (from the targets folder)")
        ("encrypt", flag(),
            "encrypt the CPU application images with the keyset's encryption key (SMEK; BMEK with --keyrev=backup); "
            "needs --keyset and silicon revision B or C")
        ("debug-password", text(), kDebugPasswordHelp)
        ("hsmrt-swrv", integer(),
            "F29x only: software revision of the HSM runtime certificate Torvex adds, 1 to 32 (default: the --swrv "
            "value, at most 32)")
        ("target", text(), "target configuration")
        ("allow-irreversible", flag(),
            "acknowledge the IRRECOVERABLE/LOCKOUT consequences (see --explain-only) and write the raz anyway")
        ("ssu-mode", integer(), "build the --seccfg profile as if its ssu_mode were 1, 2 or 3, leaving the file unchanged")
        ("explain-only", flag(),
            "print the human-readable security-configuration consequence report and exit without signing or writing "
            "an raz")
        ("explain-only-json", flag(),
            "print the security-configuration consequence report as one JSON document and exit without signing or "
            "writing an raz");
    addKeyOptions(options.visible);
    options.visible.add_options()
        ("passphrase", text(), "raz encryption passphrase")
        ("config-file", text(), "specify file with command line options");
    options.hidden.add_options()
        ("command", text(), "")
        ("hsm-runtime", text(), "")
        ("in", text(), "")
        ("out", text(), "")
        ("print-out-info", flag(), "")
        ("print-cert-info", flag(), "")
        ("print-seccfg-info", flag(), "");
    addFormerNames(options.hidden);
    addPositionals(options, {"in", "out"});
    return options;
}

CommandOptions mkkeysOptions()
{
    CommandOptions options{
        visibleDescription("mkkeys --keyset-password=<password> [options] <keyset file>\noptions"), {}, {}};
    options.visible.add_options()
        ("keyset-password", text(), "password protecting the new keyset")
        ("key-algorithm", text(),
            "signing key algorithm: rsa4k (default), secp256r1, secp384r1, secp521r1, brainpool512")
        ("key-algorithm-backup", text(), "signing key algorithm of the Backup key (default: the --key-algorithm one)")
        ("keyset-name", text(), "name recorded in the keyset (default: the file name without its extension)")
        ("config-file", text(), "specify file with command line options");
    options.hidden.add_options()("command", text(), "")("out", text(), "");
    // The keyset file is the positional "out". --keyset does not name it: it abbreviates both
    // keyset-password and keyset-name and is refused as ambiguous.
    addPositionals(options, {"out"});
    return options;
}

CommandOptions mkkpcertOptions()
{
    CommandOptions options{visibleDescription("mkkpcert --ti-fek=<TI FEK public key> --keyset=<keyset> [options] "
                                              "<certificate file>\noptions"),
        {}, {}};
    // Declares its own keyset, keyrev, password and PIN options with their own texts, so
    // addKeyOptions must not be added on top. The defaults named in the texts, such as 2 for
    // keycnt, are not stored in the map. Values in hex digits are text, since integer() would read
    // "10" as ten and refuse "ff".
    options.visible.add_options()
        ("keyset-password", text(), "password protecting the keyset")
        ("msv", text(), "manufacturer specific value, up to six hex digits; omitted leaves the field unprogrammed")
        ("keycnt", integer(), "number of Manufacturer key sets programmed: 1 or 2 (default 2)")
        ("keyrev", text(), "Manufacturer key set the device treats as current: secondary (default) or backup")
        ("sr-sbl", integer(), "anti-rollback floor of the bootloader, 0 to 32 (default 1)")
        ("sr-hsmrt", integer(), "anti-rollback floor of the HSM runtime, 0 to 32 (default 1)")
        ("sr-app", integer(), "anti-rollback floor of the application, 0 to 32 (default 1)")
        ("sr-ssu", integer(), "anti-rollback floor of the security configuration, 0 to 64 (default 1)")
        ("ext-otp", text(), "extended OTP payload, as hexadecimal digits")
        ("ext-otp-index", integer(), "bit offset of the extended OTP payload, a multiple of 8 (default 0)")
        ("ext-otp-size", integer(),
            "bits of extended OTP the payload occupies, a multiple of 8 and at least its own length, which it is "
            "zero-extended to (default: its length)")
        ("ext-otp-protect", text(),
            "write/read protection mask of the extended OTP region, a 64-bit value the field carries twice (default "
            "all zero)")
        ("mpk-opt", text(), "Manufacturer key options, 10 bits as hex digits; omitted leaves the field unprogrammed")
        ("mek-opt", text(),
            "Manufacturer encryption key options, 5 bits as hex digits; omitted leaves the field unprogrammed")
        ("keys", text(),
            "Manufacturer key fields to program: keys (all four, the default) or a comma-separated list of smpk, "
            "smek, bmpk, bmek; without bmpk the certificate is signed by the Secondary key alone")
        ("signing-algorithm", text(), "RSA signature scheme: pkcs1v15 (default) or pss")
        ("sign-pubkey-fp", text(),
            "fingerprint (SHA-1/256) of the Secondary Manufacturer key on a PKCS#11 token, instead of the session's")
        ("sign-pubkey-fp-backup", text(), "fingerprint of the Backup Manufacturer key on a PKCS#11 token")
        ("pkcs11-pin", text(), "PIN of the token holding the signing keys")
        ("protect", text(),
            "fields whose OTP rows are closed to later writes and reads: keys (default), all, none, swrev, or a "
            "comma-separated list of smpk, smek, bmpk, bmek, msv, keycnt, keyrev, sr-sbl, sr-hsmrt, sr-app, sr-ssu, "
            "ext-otp, mpk-opt, mek-opt")
        ("override", text(),
            "fields the keywriter may program over eFuse rows that already hold a value; same names as --protect "
            "(default none)")
        ("ti-fek", text(), "TI Field Encryption Key public key of the silicon revision")
        ("keyset", text(), "keyset holding the Manufacturer keys")
        ("aes256", text(),
            "file holding the 32-byte payload key the secrets are encrypted under (default: one generated for this "
            "certificate)")
        ("config-file", text(), "specify file with command line options");
    options.hidden.add_options()("command", text(), "")("out", text(), "")("test-vectors", text(), "");
    addPositionals(options, {"out"});
    return options;
}

} // namespace

bool isKnownCommand(const std::string& name)
{
    // Compares the text, not the pointers, and wants the whole name in the same case: "dared-k" is
    // not a command, as abbreviations work for options only.
    return std::any_of(kCommandNames.begin(), kCommandNames.end(), [&](const char* known) { return name == known; });
}

po::options_description generalOptions()
{
    po::options_description general("General options", kLineLength, kMinDescriptionLength);
    // These take no value and have no default, so they are in the map only when given and count()
    // is enough to test them.
    general.add_options()("help", "produce help message")("version", "print Torvex version");
    return general;
}

po::options_description firstStageHiddenOptions()
{
    po::options_description hidden;
    // "dummy" is a vector because it gathers several values; a single text value would throw on
    // the second one.
    hidden.add_options()("command", text(), "")("dummy", po::value<std::vector<std::string>>(), "");
    return hidden;
}

po::positional_options_description firstStagePositionals()
{
    po::positional_options_description positionals;
    positionals.add("command", 1);
    // -1 means no limit. The first pass does not know the commands' options, so in "load --port
    // COM1 a.raz" it puts both COM1 and a.raz into "dummy"; the second pass then gives them to
    // port and in.
    positionals.add("dummy", -1);
    return positionals;
}

// Each name in kCommandNames needs a branch here. A new command must also be added to the list in
// printHelp to appear in the help.
CommandOptions commandOptions(const std::string& command)
{
    if (command == "load")
        return loadOptions();
    if (command == "get")
        return getOptions();
    if (command == "set")
        return setOptions();
    if (command == "extract")
        return extractOptions();
    if (command == "payload")
        return payloadOptions();
    if (command == "dared")
        return daredOptions();
    if (command == "dared-kp")
        return daredKpOptions();
    if (command == "dared-cp")
        return daredCpOptions();
    if (command == "mkkeys")
        return mkkeysOptions();
    if (command == "mkkpcert")
        return mkkpcertOptions();
    // Not reached from parseCommandLine, which checks isKnownCommand first. This is no Boost
    // option error, so its handlers would let it through to runCommandLine, which exits with
    // status 1.
    throw std::invalid_argument("Invalid command: " + command);
}

std::string helpClosingLine(const std::string& command)
{
    // Name only commands that declare config-file, as these five do, since the text tells the user
    // to use one.
    if (command == "mkkeys" || command == "dared" || command == "dared-kp" || command == "dared-cp" ||
        command == "mkkpcert")
        return "A --config-file of mode 0600 keeps passwords and PINs off the command line, which other local users "
               "can read.";
    return "";
}

std::string bannerLine()
{
    return host::versionBanner("CLI");
}

void printHelp(std::ostream& out)
{
    out << bannerLine() << "\n";
    out << generalOptions() << "\n";
    out << "get <setting name>\n\n";
    out << "set <setting name> <setting value>\n\n";
    // The help order, which differs from kCommandNames. Names must be valid for commandOptions,
    // which throws on others.
    for (const char* command : {"dared", "dared-kp", "dared-cp", "mkkpcert", "mkkeys", "load", "extract"})
    {
        out << commandOptions(command).visible;
        const std::string closingLine = helpClosingLine(command);
        // Without this test, a command with no closing line would get an extra blank line.
        if (!closingLine.empty())
            out << closingLine << "\n";
        out << "\n";
    }
    // The lines above end in plain "\n", which does not flush, and the caller returns right after
    // this.
    out.flush();
}

} // namespace cli
