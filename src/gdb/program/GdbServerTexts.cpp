// What the server program writes for others to read: the help text with its exit-status table, and the
// ready record.
#include "gdb/program/GdbServerTexts.h"

#include "gdb/action/GdbServerAction.h"
#include "torvex/host/BuildStamp.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sstream>

namespace gdbserver
{

namespace
{

// Passes the length explicitly, so a zero byte inside the text is written as an escape instead of
// cutting the string short. The cast fits the size to rapidjson's own size type.
void writeString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text)
{
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

} // namespace

// Groups the action's error classes into exit statuses. Bad port options count as a usage error,
// like a bad command line, and a class without a case of its own becomes kFailure, so a new class
// needs a case here to be told apart.
int exitStatusForFailure(int errorKind)
{
    switch (errorKind)
    {
    case GdbServerAction::EmulatorInstallation:
        return kEmuPack;
    case GdbServerAction::Connection:
        return kConnection;
    case GdbServerAction::ServerStart:
        return kPortInUse;
    case GdbServerAction::PortOptions:
        return kUsage;
    default:
        return kFailure;
    }
}

std::string helpText(const boost::program_options::options_description& visible)
{
    std::ostringstream out;
    out << "tvx-gdb-server v" << kVersion << ", a GDB server for TI debug probes (" << host::buildDateTime() << ")\n";
    out << visible << "\n";
    // This text restates behaviour coded elsewhere and has to be changed along with it; the
    // {"core":N} form, for one, is what runGdbServer builds from --core.
    out << "Arguments\n"
           "  <target>    JTAG target configuration name; an unknown name lists the available ones\n"
           "  <emu-port>  <probe>[:<serial>][:{\"core\":N}|:{\"ap\":N}]\n"
           "              probe: xds110, xds110-2w, xds100v2, xds100v3, xds200, xds2xx; serial picks one of several\n"
           "              {\"core\":N} attaches to CPU N (same as --core), {\"ap\":N} to access port N\n"
           "              (F29H85x: 0 HSM SEC-AP, 1 C29 SEC-AP, 2 CPU1, 4 CPU2, 5 CPU3)\n"
           "              sim: built-in simulator, no probe or EmuPack (--ccs-base-path accepts any path)\n"
           "\n"
           "Without --non-intrusive the server halts the target when it attaches, and halts a running\n"
           "target when a client sends its first packet while no other client has. A client that disconnects\n"
           "leaves the target in the state it is in; the last one to disconnect takes the breakpoints\n"
           "with it. When the server exits, the probe releases the target, and a halted target runs.\n"
           "\n"
           "Once listening, the server writes one JSON ready record to stdout; logs go to stderr.\n"
           "\n"
           "Examples\n"
           "  C28x: tvx-gdb-server --ccs-base-path=<ccs_base> --non-intrusive 28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG xds110\n"
           "  C29x: tvx-gdb-server --ccs-base-path=<ccs_base> --non-intrusive --core=3 29H85xTU9,TU8-CPU1+CPU3_JTAG "
           "xds110\n"
           "\n"
           "Exit status\n";
    // The rows come from the shared exit-status code, filtered for the server program, so the
    // table is not repeated here.
    gdbexit::writeExitStatusRows(out, gdbexit::Program::server);
    return out.str();
}

// For port 3334 on xds110 with no core, the record reads
// {"v":1,"event":"ready","tool":...,"port":3334,"target":...,"emu_port":"xds110","non_intrusive":false,"lau_size":1}.
// The writer adds no spaces or line breaks and escapes those within strings, which keeps the
// record on one line.
std::string readyRecordText(const ReadyRecord& record)
{
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("v");
    writer.Int(1);
    writer.Key("event");
    writer.String("ready");
    writer.Key("tool");
    writeString(writer, std::string("tvx-gdb-server ") + kVersion);
    writer.Key("port");
    writer.Uint(record.port);
    writer.Key("target");
    writeString(writer, record.target);
    writer.Key("emu_port");
    writeString(writer, record.emuPort);
    writer.Key("non_intrusive");
    writer.Bool(record.nonIntrusive);
    // Without a chosen core the key is left out altogether, not written as null, so a reader must
    // test for its presence.
    if (record.core)
    {
        writer.Key("core");
        writer.Int(*record.core);
    }
    writer.Key("lau_size");
    writer.Uint(record.lauSize);
    writer.EndObject();
    // The return value copies the characters before the buffer goes away.
    return text.GetString();
}

} // namespace gdbserver
