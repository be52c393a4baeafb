/*
 * Turns one legacy stage into the name, target access module and settings JSON of a current loader
 * by means of a table. convertLegacyStage looks the identifier up in rows(), checks the interface
 * and, where the row needs them, the baud rates, and then lets the row's write function fill an
 * already opened JSON object. Small writers shared by the rows add members to that object, and the
 * Row factories build entries that differ only in names or flags. Because of those checks, the
 * writers use the CAN record and the last baud without testing them again.
 */
#include "loaders/loader/LegacyJobRows.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <map>

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Needed makes convertLegacyStage refuse a stage without baud rates before write runs; lastBaud()
// relies on that. None also covers XblTester, which looks up its own rate.
enum class Bauds
{
    None,
    Needed,
};

// One conversion rule. comIf must equal the job's "com_if" exactly. The text pointers come from
// string literals and so stay valid for as long as the table does.
struct Row
{
    const char* comIf;
    const char* loaderName;
    const char* targetAccess; // "" for none
    Bauds bauds;
    // Writes the settings members; false with `error` set when the stage cannot be converted.
    std::function<bool(const LegacyStageInput&, Writer&, std::string&)> write;
};

void allBauds(const LegacyStageInput& in, Writer& w)
{
    w.Key("baudrate");
    w.StartArray();
    for (const auto baud : in.options.bauds)
        w.Uint64(baud);
    w.EndArray();
}

// Keeps the array form with a single entry: bauds of 9600 and 115200 give [115200]. The list must
// not be empty, as back() has no defined result then.
void lastBaud(const LegacyStageInput& in, Writer& w)
{
    w.Key("baudrate");
    w.StartArray();
    w.Uint64(in.options.bauds.back());
    w.EndArray();
}

void signedMember(Writer& w, const char* key, std::int64_t value)
{
    w.Key(key);
    w.Int64(value);
}

void textMember(Writer& w, const char* key, const char* value)
{
    w.Key(key);
    w.String(value);
}

void flagMember(Writer& w, const char* key, bool value)
{
    w.Key(key);
    w.Bool(value);
}

// Zero, which is also the default, leaves the member out.
void ping(const LegacyStageInput& in, Writer& w)
{
    if (in.options.loadpingspace != 0)
        signedMember(w, "ping_spacing_ms", in.options.loadpingspace);
}

// Here 0 is a real value: a given 0 is written, and only an absent "imgstart" is left out.
void imgstart(const LegacyStageInput& in, Writer& w)
{
    if (in.options.imgstart)
        signedMember(w, "imgstart", *in.options.imgstart);
}

void emubuf(const LegacyStageInput& in, Writer& w)
{
    w.Key("emubuf");
    w.StartArray();
    for (const auto value : in.options.emubuf)
        w.Uint64(value);
    w.EndArray();
}

void canId(Writer& w, const char* key, std::uint32_t id, bool extended)
{
    w.Key(key);
    w.StartObject();
    w.Key("id");
    w.Uint(id);
    w.Key("isext");
    w.Bool(extended);
    w.EndObject();
}

// The nominal rate goes out as a list of one, in the same form as the serial bauds. Needs in.can,
// which convertLegacyStage has checked for CAN rows.
void canRate(const LegacyStageInput& in, Writer& w)
{
    w.Key("baudrate");
    w.StartArray();
    w.Uint(in.can->bitrate);
    w.EndArray();
    if (!in.can->bitTiming.empty())
    {
        w.Key("bit_timing");
        w.String(in.can->bitTiming.c_str(), rapidjson::SizeType(in.can->bitTiming.size()));
    }
}

bool modeOne(const LegacyStageInput& in)
{
    return in.options.mode == 1;
}

// The serial multi-core XBL rows: mode 1 loads a second-stage loader with all bauds.
Row multiCore(const char* modeOneName, bool unlockInModeOne, bool unlockOtherwise)
{
    // The arguments are captured by value, since the write function lives on in the table after
    // this call. With ("sbl-dcsm", false, true), mode 1 writes all bauds and "sbl-dcsm" without
    // "do_unlock"; any other mode writes "imgstart" if given, the last baud, "mbl" and
    // "do_unlock": true.
    return {"serial", "XblLoader", "DirectTargetAccess", Bauds::Needed,
            [=](const LegacyStageInput& in, Writer& w, std::string&) {
                signedMember(w, "loadnode", in.options.loadnode);
                ping(in, w);
                if (modeOne(in))
                {
                    allBauds(in, w);
                    textMember(w, "mode", modeOneName);
                    if (unlockInModeOne)
                        flagMember(w, "do_unlock", true);
                }
                else
                {
                    imgstart(in, w);
                    lastBaud(in, w);
                    textMember(w, "mode", "mbl");
                    if (unlockOtherwise)
                        flagMember(w, "do_unlock", true);
                }
                return true;
            }};
}

// "download_data_max_len" is always present, 512 unless the job sets "boottxburst"; the two flags
// are written only when true.
Row sciBootLoader(bool is240x)
{
    return {"serial", "TiC2000SciLoader", "", Bauds::Needed,
            [=](const LegacyStageInput& in, Writer& w, std::string&) {
                lastBaud(in, w);
                signedMember(w, "download_data_max_len", in.options.boottxburst);
                if (is240x)
                    flagMember(w, "is_240x", true);
                if (modeOne(in))
                    flagMember(w, "post_bootstrap", true);
                return true;
            }};
}

// The rows built here differ only in target access. The transmit identifier goes to "txid", the
// reverse of the XcblTester row.
Row udsLoader(const char* targetAccess)
{
    return {"can", "XcblLoader", targetAccess, Bauds::None, [](const LegacyStageInput& in, Writer& w, std::string&) {
                canRate(in, w);
                canId(w, "txid", in.can->txId, in.can->txExtended);
                canId(w, "rxid", in.can->rxId, in.can->rxExtended);
                return true;
            }};
}

Row emuLoader(const char* initSequence)
{
    return {"jtag", "EmuLoader", "", Bauds::None, [=](const LegacyStageInput&, Writer& w, std::string&) {
                if (initSequence)
                    textMember(w, "init_sequence_id", initSequence);
                return true;
            }};
}

Row xblEmuLoader(const char* modeName)
{
    return {"jtag", "XblEmuLoader", "DirectTargetAccess", Bauds::None,
            [=](const LegacyStageInput& in, Writer& w, std::string& error) {
                signedMember(w, "loadnode", in.options.loadnode);
                emubuf(in, w);
                // The members already written do not matter: on false, convertLegacyStage drops
                // the buffer and leaves the stage alone.
                if (modeOne(in))
                {
                    error = "Two stage loading not yet supported.";
                    return false;
                }
                textMember(w, "mode", modeName);
                imgstart(in, w);
                return true;
            }};
}

// Mode 1 decides before the stage count: in a job of three stages mode 1 gives "sbl" and mode 0
// gives "mbl", while mode 0 in a job of two gives "bl".
const char* cl232Mode(const LegacyStageInput& in)
{
    if (modeOne(in))
        return "sbl";
    return in.stageCount == 3 ? "mbl" : "bl";
}

// Built once, on the first call, and shared by later ones. Identifiers match exactly, including
// letter case, and not every one begins with "JAVA.".
const std::map<std::string, Row>& rows()
{
    static const std::map<std::string, Row> table = {
        {"JAVA.CLMultiCoreEncryptedProgramLoader",
         {"serial", "XblLoader", "DefaultTargetAccess", Bauds::Needed,
          [](const LegacyStageInput& in, Writer& w, std::string&) {
              signedMember(w, "loadnode", in.options.loadnode);
              ping(in, w);
              allBauds(in, w);
              textMember(w, "mode", "xbl");
              flagMember(w, "do_unlock", true);
              return true;
          }}},
        {"JAVA.CLMultiCoreProgramLoader", multiCore("sbl", true, false)},
        {"JAVA.CLMultiCoreProgramLoaderDCSM", multiCore("sbl-dcsm", true, false)},
        {"JAVA.CLMultiCoreProgramLoaderDCSMBootstrapped", multiCore("sbl-dcsm", false, true)},
        {"JAVA.CL232ProgramLoader",
         {"serial", "Cl232Loader", "DirectTargetAccess", Bauds::Needed,
          [](const LegacyStageInput& in, Writer& w, std::string&) {
              signedMember(w, "loadnode", in.options.loadnode);
              // The mode is settled before the bauds because it selects them: "mbl" takes the last
              // one, "sbl" and "bl" take the whole list.
              const char* mode = cl232Mode(in);
              if (std::string(mode) == "mbl")
                  lastBaud(in, w);
              else
                  allBauds(in, w);
              textMember(w, "mode", mode);
              return true;
          }}},
        {"JAVA.UARTStellarisBootLoader",
         {"serial", "TiStellarisUartLoader", "", Bauds::Needed,
          [](const LegacyStageInput& in, Writer& w, std::string&) {
              lastBaud(in, w);
              return true;
          }}},
        {"JAVA.BootLoader28xxHalfDuplex", sciBootLoader(false)},
        {"JAVA.BootLoader28xx", sciBootLoader(false)},
        {"JAVA.BootLoader240x", sciBootLoader(true)},
        {"JAVA.ModbusProgramLoader",
         {"serial", "ModbusLoader", "DefaultTargetAccess", Bauds::Needed,
          [](const LegacyStageInput& in, Writer& w, std::string&) {
              signedMember(w, "loadnode", in.options.loadnode);
              ping(in, w);
              allBauds(in, w);
              // Optional, so a given 0 is still passed on.
              if (in.options.functionCode)
                  signedMember(w, "custom_function_code", *in.options.functionCode);
              return true;
          }}},
        {"JAVA.UDSEncryptedProgramLoader", udsLoader("DefaultTargetAccess")},
        {"JAVA.UDSProgramLoader", udsLoader("LegacyTargetAccess")},
        {"XblTester",
         {"serial", "XblTester", "", Bauds::None,
          [](const LegacyStageInput& in, Writer& w, std::string& error) {
              // Taken from the loader object itself, as LegacyLoaderOptions has no "baudrate"
              // member. Only a single unsigned integer will do, not a list.
              const auto baud = in.loader.FindMember("baudrate");
              if (baud == in.loader.MemberEnd() || !baud->value.IsUint64())
              {
                  error = "Missing baudrate setting.";
                  return false;
              }
              w.Key("baudrate");
              w.StartArray();
              w.Uint64(baud->value.GetUint64());
              w.EndArray();
              return true;
          }}},
        // The simulator plays the device: its receive identifier is the device's address.
        {"XcblTester",
         {"can", "XcblTester", "DefaultTargetAccess", Bauds::None,
          [](const LegacyStageInput& in, Writer& w, std::string&) {
              canRate(in, w);
              canId(w, "rxid", in.can->txId, in.can->txExtended);
              canId(w, "txid", in.can->rxId, in.can->rxExtended);
              return true;
          }}},
        {"JAVA.BootLoaderC2000Emu", emuLoader(nullptr)},
        {"JAVA.BootLoaderC2800EmuWithScript", emuLoader(nullptr)},
        {"JAVA.BootLoaderC2838xEmu", emuLoader(nullptr)},
        {"JAVA.BootLoaderC28004xEmu", emuLoader("28004x")},
        {"JAVA.BootLoaderC2837xDEmu", emuLoader("2837x")},
        {"JAVA.BootLoaderC2805xEmu", emuLoader("2805x")},
        {"JAVA.CLEMUProgramLoader",
         {"jtag", "Cl232EmuLoader", "DirectTargetAccess", Bauds::None,
          [](const LegacyStageInput& in, Writer& w, std::string&) {
              textMember(w, "mode", cl232Mode(in));
              emubuf(in, w);
              return true;
          }}},
        {"JAVA.CLMultiCoreProgramLoaderEmu", xblEmuLoader("legacy")},
        {"JAVA.CLMultiCoreProgramLoaderEmuDCSM", xblEmuLoader("dcsm")},
    };
    return table;
}

} // namespace

// Checks run from the identifier to the interface to the bauds, and the first one that fails gives
// the reason. `stage` is assigned only after write has succeeded, so a refusal leaves it
// untouched.
bool convertLegacyStage(const LegacyStageInput& input, LegacyStage& stage, std::string& error)
{
    const auto found = rows().find(input.id);
    if (found == rows().end())
    {
        error = "Unsupported loader class: '" + input.id + "'.";
        return false;
    }
    const Row& row = found->second;
    // A CAN row also needs the job's CAN record, which only a CAN job has.
    if (input.comIf != row.comIf || (std::string(row.comIf) == "can" && !input.can))
    {
        error = "Invalid communication interface.";
        return false;
    }
    if (row.bauds == Bauds::Needed && input.options.bauds.empty())
    {
        error = "Missing baudrate setting.";
        return false;
    }

    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    // The braces are written here, so a write function adds only members; one that adds none, such
    // as emuLoader(nullptr), yields {}.
    writer.StartObject();
    if (!row.write(input, writer, error))
        return false;
    writer.EndObject();

    stage.loaderName = row.loaderName;
    stage.targetAccessModule = row.targetAccess;
    stage.settings.assign(buffer.GetString(), buffer.GetSize());
    return true;
}
