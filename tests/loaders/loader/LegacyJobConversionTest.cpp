/*
 * Checks how a job image with old loader identifiers is rewritten into the current "loader" and
 * "global" notes. legacyJob() builds the stages, convert() runs the conversion on them and
 * collects the result, the error and stage 0's notes, and the table tests compare these with
 * expected texts. The conversion changes the images in place, so the tests build new stages for
 * each run. Later tests go through LoaderEngine::prepareJob() and LoaderEngineConfig::parse() to
 * show what their callers see, and the last two check the key entry and the CAN identifier parser
 * directly.
 */
#include "loaders/loader/LegacyJobConversion.h"

#include "JobImages.h"
#include "image/JsonParse.h"
#include "loaders/loader/LoaderEngine.h"

#include <gtest/gtest.h>

namespace
{

// The two notations differ on purpose: "$7E0" is hexadecimal 2016 without the extended mark, while
// the final x of "0x7E8x" marks 2024 as extended.
const std::string kCanAddresses = R"("baudrate":"500000","target_address":"$7E0","source_address":"0x7E8x")";

// A job of `stageCount` stages, each with the same legacy loader object.
LoaderStageList legacyJob(const std::string& global, const std::string& loader, std::size_t stageCount = 1)
{
    std::vector<std::vector<std::string>> notes(stageCount, std::vector<std::string>{loaderNote(loader)});
    // The chip and global notes go in front of the loader note and into the first stage alone;
    // later stages carry just their loader note.
    notes[0].insert(notes[0].begin(), {kChipNote, globalNote(global)});
    return stagesOf(jobImage(notes));
}

// What one conversion left behind. The two flags start as false and are handed to the conversion
// by reference.
struct Converted
{
    bool ok = false;
    std::string error;
    bool portOptionsAtFault = false;
    bool bitrateFromPort = false;
    std::string loader; // stage 0's "loader" note after the conversion
    std::string global;
};

Converted convert(const LoaderStageList& stages, const std::string& document = "")
{
    Converted result;
    result.ok = convertLegacyJob(stages, document, result.portOptionsAtFault, result.bitrateFromPort);
    // The error text is fetched after a failure only, so a successful run shows an empty one.
    result.error = result.ok ? "" : legacyConversionError();
    // The notes are read after a failure too, which lets a test see how far the rewriting got.
    result.loader = stages[0]->getDefinition("loader");
    result.global = stages[0]->getDefinition("global");
    return result;
}

// Equal as JSON values: members in any order.
bool sameJson(const std::string& a, const std::string& b)
{
    // Text that does not parse on either side makes the answer false. Array elements must still
    // agree in order, unlike object members.
    rapidjson::Document left, right;
    return parseJson(left, a) && parseJson(right, b) && left == right;
}

} // namespace

TEST(LegacyJobConversion, EveryIdentifierRow)
{
    // Rows that share an identifier show which options steer the choice. JAVA.CL232ProgramLoader
    // with rates [9600,115200] gives mode "bl" and both rates for one stage, "mbl" and just 115200
    // for three stages, and "sbl" with both rates again for three stages with "mode":1.
    const struct
    {
        const char* id;
        const char* comIf;
        // Members to add after the identifier, without a leading comma; empty for none.
        const char* options;
        std::size_t stages;
        const char* loader;
        const char* module; // "" for none
        // Compared as exact text below, so the order of members matters here. A single rate is
        // expected as a one-element array: 9600 becomes [9600].
        const char* settings;
    } rows[] = {
        {"JAVA.CLMultiCoreEncryptedProgramLoader", "serial",
         R"("loadbaud":[9600,115200],"loadnode":2,"loadpingspace":5)", 1, "XblLoader", "DefaultTargetAccess",
         R"({"loadnode":2,"ping_spacing_ms":5,"baudrate":[9600,115200],"mode":"xbl","do_unlock":true})"},
        {"JAVA.CLMultiCoreProgramLoader", "serial", R"("loadbaud":[9600,115200],"mode":1)", 1, "XblLoader",
         "DirectTargetAccess", R"({"loadnode":0,"baudrate":[9600,115200],"mode":"sbl","do_unlock":true})"},
        {"JAVA.CLMultiCoreProgramLoader", "serial", R"("bootbaud":57600,"imgstart":524288)", 1, "XblLoader",
         "DirectTargetAccess", R"({"loadnode":0,"imgstart":524288,"baudrate":[57600],"mode":"mbl"})"},
        {"JAVA.CLMultiCoreProgramLoaderDCSM", "serial", R"("loadbaud":[9600,115200],"mode":1)", 1, "XblLoader",
         "DirectTargetAccess", R"({"loadnode":0,"baudrate":[9600,115200],"mode":"sbl-dcsm","do_unlock":true})"},
        {"JAVA.CLMultiCoreProgramLoaderDCSMBootstrapped", "serial", R"("loadbaud":[9600,115200],"mode":1)", 1,
         "XblLoader", "DirectTargetAccess", R"({"loadnode":0,"baudrate":[9600,115200],"mode":"sbl-dcsm"})"},
        {"JAVA.CLMultiCoreProgramLoaderDCSMBootstrapped", "serial", R"("loadbaud":[9600,115200])", 1, "XblLoader",
         "DirectTargetAccess", R"({"loadnode":0,"baudrate":[115200],"mode":"mbl","do_unlock":true})"},
        {"JAVA.CL232ProgramLoader", "serial", R"("loadbaud":[9600,115200])", 1, "Cl232Loader", "DirectTargetAccess",
         R"({"loadnode":0,"baudrate":[9600,115200],"mode":"bl"})"},
        {"JAVA.CL232ProgramLoader", "serial", R"("loadbaud":[9600,115200])", 3, "Cl232Loader", "DirectTargetAccess",
         R"({"loadnode":0,"baudrate":[115200],"mode":"mbl"})"},
        {"JAVA.CL232ProgramLoader", "serial", R"("loadbaud":[9600,115200],"mode":1)", 3, "Cl232Loader",
         "DirectTargetAccess", R"({"loadnode":0,"baudrate":[9600,115200],"mode":"sbl"})"},
        {"JAVA.UARTStellarisBootLoader", "serial", R"("loadbaud":[9600,115200])", 1, "TiStellarisUartLoader", "",
         R"({"baudrate":[115200]})"},
        {"JAVA.BootLoader240x", "serial", R"("loadbaud":9600,"boottxburst":64,"mode":1)", 1, "TiC2000SciLoader", "",
         R"({"baudrate":[9600],"download_data_max_len":64,"is_240x":true,"post_bootstrap":true})"},
        {"JAVA.BootLoader28xx", "serial", R"("loadbaud":9600)", 1, "TiC2000SciLoader", "",
         R"({"baudrate":[9600],"download_data_max_len":512})"},
        {"JAVA.BootLoader28xxHalfDuplex", "serial", R"("bootbaud":38400)", 1, "TiC2000SciLoader", "",
         R"({"baudrate":[38400],"download_data_max_len":512})"},
        {"JAVA.ModbusProgramLoader", "serial", R"("loadbaud":19200,"function_code":100,"loadnode":3)", 1,
         "ModbusLoader", "DefaultTargetAccess", R"({"loadnode":3,"baudrate":[19200],"custom_function_code":100})"},
        {"JAVA.UDSEncryptedProgramLoader", "can", "", 1, "XcblLoader", "DefaultTargetAccess",
         R"({"baudrate":[500000],"txid":{"id":2016,"isext":false},"rxid":{"id":2024,"isext":true}})"},
        {"JAVA.UDSProgramLoader", "can", "", 1, "XcblLoader", "LegacyTargetAccess",
         R"({"baudrate":[500000],"txid":{"id":2016,"isext":false},"rxid":{"id":2024,"isext":true}})"},
        {"XblTester", "serial", R"("baudrate":115200)", 1, "XblTester", "", R"({"baudrate":[115200]})"},
        {"XcblTester", "can", "", 1, "XcblTester", "DefaultTargetAccess",
         R"({"baudrate":[500000],"rxid":{"id":2016,"isext":false},"txid":{"id":2024,"isext":true}})"},
        {"JAVA.BootLoaderC2000Emu", "jtag", "", 1, "EmuLoader", "", "{}"},
        {"JAVA.BootLoaderC2800EmuWithScript", "jtag", "", 1, "EmuLoader", "", "{}"},
        {"JAVA.BootLoaderC2838xEmu", "jtag", "", 1, "EmuLoader", "", "{}"},
        {"JAVA.BootLoaderC28004xEmu", "jtag", "", 1, "EmuLoader", "", R"({"init_sequence_id":"28004x"})"},
        {"JAVA.BootLoaderC2837xDEmu", "jtag", "", 1, "EmuLoader", "", R"({"init_sequence_id":"2837x"})"},
        {"JAVA.BootLoaderC2805xEmu", "jtag", "", 1, "EmuLoader", "", R"({"init_sequence_id":"2805x"})"},
        {"JAVA.CLEMUProgramLoader", "jtag", R"("emubuf":[1,2])", 1, "Cl232EmuLoader", "DirectTargetAccess",
         R"({"mode":"bl","emubuf":[1,2]})"},
        {"JAVA.CLEMUProgramLoader", "jtag", "", 3, "Cl232EmuLoader", "DirectTargetAccess",
         R"({"mode":"mbl","emubuf":[]})"},
        {"JAVA.CLMultiCoreProgramLoaderEmu", "jtag", R"("loadnode":1)", 1, "XblEmuLoader", "DirectTargetAccess",
         R"({"loadnode":1,"emubuf":[],"mode":"legacy"})"},
        {"JAVA.CLMultiCoreProgramLoaderEmuDCSM", "jtag", R"("imgstart":4096,"emubuf":[7])", 1, "XblEmuLoader",
         "DirectTargetAccess", R"({"loadnode":0,"emubuf":[7],"mode":"dcsm","imgstart":4096})"},
    };
    for (const auto& row : rows)
    {
        // The stage count is part of the trace because two rows can differ in nothing else that it
        // shows.
        SCOPED_TRACE(std::string(row.id) + " " + row.options + " stages " + std::to_string(row.stages));
        // The key 4660 is 0x1234, so its bytes, high one first, are 18 and 52; they return in the
        // expected target-access entry.
        std::string global = std::string(R"("com_if":")") + row.comIf + R"(","keys":[4660])";
        // The CAN rows take their identifiers from these addresses. The loaders send on the target
        // address, 2016, and listen on 2024; the XcblTester row expects the two the other way
        // round.
        if (std::string(row.comIf) == "can")
            global += "," + kCanAddresses;
        std::string loader = std::string(R"("id":")") + row.id + R"(")";
        if (*row.options)
            loader += std::string(",") + row.options;
        const auto result = convert(legacyJob(global, loader, row.stages));
        // A row that fails to convert ends the test here, as its notes would say nothing useful;
        // mismatches further down let the remaining rows run.
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.loader, loaderNote(std::string(R"("id":")") + row.loader + R"(","settings":)" + row.settings));
        // A target-access entry takes the place of the keys and, on CAN, of the addresses.
        std::string wantGlobal = std::string(R"("com_if":")") + row.comIf + R"(")";
        // Without a module nothing consumes the keys, so they must stay in the global note.
        if (!*row.module)
            wantGlobal += R"(,"keys":[4660])";
        // The bit rate stays in the note in both cases, still as the string "500000", although the
        // loader's settings carry it as a number; a module removes just the two addresses.
        if (std::string(row.comIf) == "can")
            wantGlobal += *row.module ? R"(,"baudrate":"500000")" : "," + kCanAddresses;
        if (*row.module)
            wantGlobal +=
                std::string(R"(,"target_access":{"module":")") + row.module + R"(","params":{"key":[18,52]}})";
        // Compared as JSON values because the text built here need not list its members in the
        // order the conversion writes them.
        EXPECT_TRUE(sameJson(result.global, globalNote(wantGlobal))) << result.global;
    }
}

// Each case breaks one thing in a one-stage job and pins the exact message. A rate of the wrong
// type is told apart by its option: "loadbaud":"fast" is a JSON parse error, while
// "baudrate":"fast" for XblTester counts as a missing rate.
TEST(LegacyJobConversion, Failures)
{
    const std::string serial = R"("com_if":"serial")";
    // Carries a valid bit rate and both addresses, so a case using it fails for what its loader or
    // document adds.
    const std::string can = R"("com_if":"can",)" + kCanAddresses;
    const struct
    {
        std::string global;
        std::string loader;
        // The options document passed beside the image; its port_options can replace values of the
        // global note. Empty for none.
        std::string document;
        const char* error;
        // True where the bad value came from port_options. "7E8" given there as "sa" sets it,
        // because hexadecimal digits need a "$" or "0x" in front; the bad target address "zz" in
        // the global note gives the same kind of error with the flag false.
        bool portOptionsAtFault;
    } cases[] = {
        {serial, R"("id":"JAVA.CLMultiCoreEncryptedProgramLoader")", "", "Missing baudrate setting.", false},
        {serial, R"("id":"JAVA.CL232ProgramLoader","loadbaud":[])", "", "Missing baudrate setting.", false},
        {serial, R"("id":"XblTester","baudrate":"fast")", "", "Missing baudrate setting.", false},
        {serial, R"("id":"JAVA.UDSProgramLoader")", "", "Invalid communication interface.", false},
        {can, R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600)", "", "Invalid communication interface.", false},
        {R"("com_if":"usb")", R"("id":"JAVA.BootLoaderC2000Emu")", "", "Invalid communication interface.", false},
        {serial, R"("id":"JAVA.Nope")", "", "Unsupported loader class: 'JAVA.Nope'.", false},
        {R"("com_if":"jtag")", R"("id":"JAVA.CLMultiCoreProgramLoaderEmu","mode":1)", "",
         "Two stage loading not yet supported.", false},
        {serial, R"("id":"JAVA.CL232ProgramLoader","loadbaud":"fast")", "", "JSON parse error.", false},
        {serial, R"("id":"JAVA.CL232ProgramLoader","loadbaud":[-9600])", "", "JSON parse error.", false},
        {serial, R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600,"mode":"1")", "", "JSON parse error.", false},
        {serial, R"("id":"JAVA.CLEMUProgramLoader","emubuf":3)", "", "JSON parse error.", false},
        {serial + R"(,"keys":"x")", R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600)", "", "JSON parse error.",
         false},
        {serial + R"(,"keys":["a"])", R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600)", "", "JSON parse error.",
         false},
        {R"("com_if":1)", R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600)", "", "JSON parse error.", false},
        {serial, R"("id":5)", "", "JSON parse error.", false},
        {serial, R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600)", "[1]", "Options parse error.", false},
        {R"("com_if":"can","target_address":"1","source_address":"2")", R"("id":"JAVA.UDSProgramLoader")", "",
         "Invalid CAN bit-rate settings.", false},
        {R"("com_if":"can","baudrate":500000)", R"("id":"JAVA.UDSProgramLoader")", "", "Invalid CAN bit-rate settings.",
         false},
        {can, R"("id":"JAVA.UDSProgramLoader")", R"({"port_options":{"ta":5}})", "Invalid TA settings.", true},
        {can, R"("id":"JAVA.UDSProgramLoader")", R"({"port_options":{"sa":"7E8"}})", "Invalid SA settings.", true},
        {R"("com_if":"can","baudrate":"500000","target_address":"zz","source_address":"1")",
         R"("id":"JAVA.UDSProgramLoader")", "", "Invalid TA settings.", false},
        {R"("com_if":"can","baudrate":"500000","target_address":"1")", R"("id":"JAVA.UDSProgramLoader")", "",
         "Invalid SA settings.", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.global + " | " + c.loader + " | " + c.document);
        const auto result = convert(legacyJob(c.global, c.loader), c.document);
        // These checks do not stop the loop, so one run shows all the cases that differ.
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.portOptionsAtFault, c.portOptionsAtFault);
    }
}

TEST(LegacyJobConversion, CanBitRateFromPortOptionsOrGlobalNote)
{
    // The note's own rate, "fast", cannot be used, so a conversion can succeed only with a rate
    // from the port options.
    const std::string global = R"("com_if":"can","baudrate":"fast","target_address":"1","source_address":"2")";
    const std::string loader = R"("id":"JAVA.UDSProgramLoader")";

    // No document, so the note's rate is read and refused, and the port options are not blamed.
    auto bad = convert(legacyJob(global, loader));
    EXPECT_FALSE(bad.ok);
    // Only the presence of a message is required; its wording is left open here.
    EXPECT_FALSE(bad.error.empty());
    EXPECT_FALSE(bad.portOptionsAtFault);

    // The port option wins over the note even when it is unusable itself, which moves the blame to
    // the port.
    bad = convert(legacyJob(global, loader), R"({"port_options":{"bitrate":"slow"}})");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.portOptionsAtFault);

    // A port option that is no string is read as its JSON text; a CAN FD timing travels as bit_timing.
    const auto good = convert(legacyJob(global, loader), R"({"port_options":{"bitrate":250000}})");
    ASSERT_TRUE(good.ok) << good.error;
    // Tells the caller that 250000 replaced the note's rate. The addresses "1" and "2" still come
    // from the note and become txid 1 and rxid 2.
    EXPECT_TRUE(good.bitrateFromPort);
    EXPECT_EQ(
        good.loader,
        loaderNote(
            R"("id":"XcblLoader","settings":{"baudrate":[250000],"txid":{"id":1,"isext":false},"rxid":{"id":2,"isext":false}})"));

    // Two rates separated by a slash: the first, 500000, becomes the baudrate. The check below
    // stops at the opening quote of bit_timing, so its content is not fixed by this test.
    const auto fd = convert(legacyJob(global, loader), R"({"port_options":{"bitrate":"500000/2000000"}})");
    ASSERT_TRUE(fd.ok) << fd.error;
    EXPECT_NE(fd.loader.find(R"("baudrate":[500000],"bit_timing":")"), std::string::npos) << fd.loader;
}

TEST(LegacyJobConversion, LaterStageWithACurrentIdentifierIsRefused)
{
    // The second stage already carries a current identifier. In a job converted from the old form
    // it is refused like an unknown one, so the two forms cannot be mixed.
    const auto stages = stagesOf(jobImage({{kChipNote, globalNote(R"("com_if":"serial")"),
                                            loaderNote(R"("id":"JAVA.CL232ProgramLoader","loadbaud":9600)")},
                                           {loaderNote(R"("id":"XblLoader")")}}));
    const auto result = convert(stages);
    EXPECT_FALSE(result.ok);
    // The message names the second stage's identifier, which shows that the first one had been
    // accepted.
    EXPECT_EQ(result.error, "Unsupported loader class: 'XblLoader'.");
    // The first stage stays rewritten.
    EXPECT_EQ(result.loader,
              loaderNote(R"("id":"Cl232Loader","settings":{"loadnode":0,"baudrate":[9600],"mode":"bl"})"));
}

TEST(LegacyJobConversion, PrepareJobClassesPortOptionFaults)
{
    // One CAN stage without further loader options, so the outcome depends on the global note and
    // on the port text.
    const auto job = [](const std::string& global) {
        return jobImage({{kChipNote, globalNote(global), loaderNote(R"("id":"JAVA.UDSProgramLoader")")}});
    };
    LoaderEngine fromPort;
    // The port text is a port name, a colon and the options as JSON. The "ta" in it takes the
    // place of the note's valid "$7E0" and is refused for being a number.
    EXPECT_FALSE(fromPort.prepareJob(job(R"("com_if":"can",)" + kCanAddresses), R"(can0:{"ta":5})", 0, ""));
    EXPECT_EQ(fromPort.errorText, "Invalid TA settings.");
    // The message is the same as for the bad note below, so the class is what tells a caller where
    // the value came from: 3 for the port options, 0 for the image.
    EXPECT_EQ(fromPort.errorClass, 3);

    // A second engine, so that no error state of the first can satisfy these checks.
    LoaderEngine fromNote;
    EXPECT_FALSE(fromNote.prepareJob(
        job(R"("com_if":"can","baudrate":"500000","target_address":5,"source_address":"1")"), "can0", 0, ""));
    EXPECT_EQ(fromNote.errorText, "Invalid TA settings.");
    EXPECT_EQ(fromNote.errorClass, 0);
}

TEST(LegacyJobConversion, ParseConvertsAndReadsTheCurrentForm)
{
    // Three stages without a "mode" option, the combination that converts to "mbl" with the last
    // rate of the list.
    const auto image = jobImage({{kChipNote, globalNote(R"("com_if":"serial","keys":[4660])"),
                                  loaderNote(R"("id":"JAVA.CL232ProgramLoader","loadbaud":[9600,115200])")},
                                 {loaderNote(R"("id":"JAVA.CL232ProgramLoader","loadbaud":[9600,115200])")},
                                 {loaderNote(R"("id":"JAVA.CL232ProgramLoader","loadbaud":[9600,115200])")}});
    LoaderEngineConfig config;
    // The stage list is a temporary, but its first entry points to the image itself, so the
    // rewriting remains visible through image below.
    ASSERT_TRUE(config.parse(stagesOf(image), "")) << config.error;
    EXPECT_EQ(config.loaderNames, (std::vector<std::string>(3, "Cl232Loader")));
    // Read through the config because stagesOf() makes copies of the later stages: rewriting those
    // does not reach the images nested in the job.
    EXPECT_EQ(config.loaderTexts[2],
              R"({"id":"Cl232Loader","settings":{"loadnode":0,"baudrate":[115200],"mode":"mbl"}})");
    // The engine's own image carries the current notes afterwards.
    EXPECT_EQ(
        image->getDefinition("global"),
        globalNote(R"("com_if":"serial","target_access":{"module":"DirectTargetAccess","params":{"key":[18,52]}})"));
}

TEST(LegacyJobConversion, TargetAccessEntry)
{
    // 0 and 255 are the ends of the byte range; they must come out as plain decimal numbers,
    // neither dropped nor negative.
    EXPECT_EQ(makeTargetAccessEntry("DefaultTargetAccess", {18, 52, 0, 255}),
              R"({"module":"DefaultTargetAccess","params":{"key":[18,52,0,255]}})");
    // An empty key still yields a "key" member, holding an empty array.
    EXPECT_EQ(makeTargetAccessEntry("M", {}), R"({"module":"M","params":{"key":[]}})");
}

// Text after "$" or "0x" is read as hexadecimal and other text as decimal, with a final x or X
// marking an extended identifier. So "300" is decimal 300, "12x" is 12 extended, and "7E0" fails
// for want of a prefix.
TEST(LegacyJobConversion, ParseCanId)
{
    const struct
    {
        const char* text;
        bool ok;
        // Limited by 32 bits and not by the width of a CAN identifier: 4294967295 is accepted and
        // 4294967296 refused. Empty text gives 0, and "0x" gives 0 extended, its x being taken as
        // the mark.
        std::uint32_t id;
        bool extended;
    } cases[] = {
        {"$7E0", true, 0x7E0, false},
        {"0x7E8X", true, 0x7E8, true},
        {"7E0", false, 0, false},
        {"300", true, 300, false},
        {"12x", true, 12, true},
        {"", true, 0, false},
        {"0x", true, 0, true},
        {"0x1FFFFFFFx", true, 0x1FFFFFFF, true},
        {"4294967295", true, 0xFFFFFFFF, false},
        {"4294967296", false, 0, false},
        {"0x100000000", false, 0, false},
        {"0xg", false, 0, false},
        {"-1", false, 0, false},
        {" 1", false, 0, false},
        {"$$1", false, 0, false},
    };
    for (const auto& c : cases)
    {
        // 99 is not among the expected values, so a parser that reports success without storing an
        // identifier is noticed.
        std::uint32_t id = 99;
        bool extended = false;
        EXPECT_EQ(parseCanId(c.text, id, extended), c.ok) << c.text;
        // After a refusal the outputs are not checked, so callers cannot count on what they hold.
        if (c.ok)
        {
            EXPECT_EQ(id, c.id) << c.text;
            EXPECT_EQ(extended, c.extended) << c.text;
        }
    }
}
