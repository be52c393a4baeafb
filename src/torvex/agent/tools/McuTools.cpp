// The MCU tools: status, memory and register reads and writes, halt, resume, reset, single step and run to
// an address or a line, each one fixed Lua recipe run through the shared script-tool body.
#include "torvex/agent/tools/GdbTools.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/NumberValue.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/agent/ToolTexts.h"
#include "torvex/agent/tools/GdbToolSupport.h"
#include "tvx-gdb/launcher/UnsignedText.h"
#include "utils/LuaLiteral.h"

#include <boost/format.hpp>

#include <cctype>
#include <limits>

namespace agent {

namespace {

// Limits both the 'count' of a read and the length of a write's 'values'. It counts values, not
// bytes: 4096 values of width 4 are 16384 bytes.
constexpr int64_t kLargestCount = 4096;
constexpr int kDefaultRunTimeoutMs = 5000;
// Together with kServerStartMs this makes 600000, exactly kMaxGdbTimeoutMs. Raising either one
// alone would let toolMcuRunTo work out a time limit that parseTimeoutArg then refuses.
constexpr int64_t kLargestRunTimeoutMs = 585000;
// The part of the whole call's time limit that toolMcuRunTo keeps free on top of the run time.
constexpr int kServerStartMs = 15000;

using Arguments = const rapidjson::Value&;
using Id = const rapidjson::Value&;

const char* const kAddressDescription = "Start address, as an integer or a '0x...' string.";

std::string widthDescription()
{
    return std::string("Bytes per value: 1, 2 or 4 (default 4). ") + kC28xAddressNote;
}

// "PC" as the recipe reads it after a run or a step: protected, so a target without it still reports.
const char* const kReadPc =
    "local ok, pc = pcall(gdb.read_register, \"PC\")\n"
    "if ok then r.pc = pc end\n"
    "gdb.emit(r)\n";

// `width` becomes 4 before the argument is looked at, so an absent 'width' gives the default that
// the schema advertises. Since only 1, 2 and 4 get through, toolMcuWriteMemory can shift by 8 *
// width and never goes past 32 bits.
bool parseWidthArg(Arguments arguments, int& width, std::string& message)
{
    width = 4;
    const rapidjson::Value* given = findMember(arguments, "width");
    if (!given)
        return true;
    if (!isSigned64(given))
    {
        message = "'width' must be an integer.";
        return false;
    }
    const int64_t value = given->GetInt64();
    if (value != 1 && value != 2 && value != 4)
    {
        message = "'width' must be 1, 2 or 4 bytes.";
        return false;
    }
    width = int(value);
    return true;
}

// XA0, XD12, XM3: the 64-bit C29 register pairs.
bool isRegisterPairName(const std::string& name)
{
    // The digits-only tail matters as much as the prefix: the C28x register XAR0 also begins with
    // XA, but its 'R' is no digit, so it is not taken for a pair. "XA" alone is too short. Whether
    // a device has a pair of that number is not checked.
    if (name.size() < 3 || name[0] != 'X' || (name[1] != 'A' && name[1] != 'D' && name[1] != 'M'))
        return false;
    for (std::size_t at = 2; at < name.size(); ++at)
    {
        // std::isdigit is undefined for negative arguments, and a byte outside ASCII can be
        // negative as a plain char, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(name[at])))
            return false;
    }
    return true;
}

// Lua integers are signed: a pair holding 2^63 or more arrives negative, and gets its 64 bits back here.
void unsignedPairValue(const std::string& name, rapidjson::Value& value)
{
    // For a pair, -1 becomes 18446744073709551615 and -2^63 becomes 9223372036854775808. A
    // negative value of any other register stays as it was emitted.
    if (isRegisterPairName(name) && value.IsInt64() && value.GetInt64() < 0)
        value.SetUint64(static_cast<uint64_t>(value.GetInt64()));
}

// Post-processing for toolMcuWriteRegister. Both members need it: the recipe emits the written
// value from a Lua literal, which is just as signed as the value read back. A result without a
// register name is left alone.
void unsignedRegisterWrite(rapidjson::Value& result, rapidjson::Document::AllocatorType&)
{
    const rapidjson::Value* name = findMember(result, "register");
    if (!name || !name->IsString())
        return;
    const std::string registerName = textOf(*name);
    for (const char* member : {"value", "readback"})
    {
        if (result.HasMember(member))
            unsignedPairValue(registerName, result[member]);
    }
}

// Post-processing for toolMcuReadRegisters. The keys under "registers" are the register names, so
// each entry settles for itself whether it is a pair. The types are tested first because rapidjson
// asserts when a value is accessed as a type it does not have. The error texts under "unreadable"
// are not touched.
void unsignedRegisterMap(rapidjson::Value& result, rapidjson::Document::AllocatorType&)
{
    if (!result.IsObject() || !result.HasMember("registers") || !result["registers"].IsObject())
        return;
    for (auto& entry : result["registers"].GetObject())
        unsignedPairValue(textOf(entry.name), entry.value);
}

// Takes a JSON integer from 0 to 2^64-1 or a text that parseUnsignedText accepts; a negative
// number, a fraction or another type gives false. It sets no message, because its caller answers
// all of these cases, a missing value included, with one sentence. `value` is written only on
// success.
bool parseRegisterValue(Arguments arguments, uint64_t& value)
{
    const rapidjson::Value* given = findMember(arguments, "value");
    if (!given)
        return false;
    if (given->IsUint64())
    {
        value = given->GetUint64();
        return true;
    }
    if (given->IsString())
    {
        unsigned long long parsed = 0;
        if (!parseUnsignedText(textOf(*given), std::numeric_limits<uint64_t>::max(), parsed))
            return false;
        value = parsed;
        return true;
    }
    return false;
}

// Gives the digits without a prefix: 255 becomes "FF" and 0 becomes "0". The caller puts the "0x"
// in front.
std::string upperHex(uint64_t value)
{
    return (boost::format("%X") % value).str();
}

// For "halt" the script sends the remote command halt and then emits {status = gdb.status()}. The
// status is asked for after the command, so it shows the state the command left behind. `command`
// is pasted between the quotes without escaping, so only fixed words belong here, not text from
// the arguments.
std::string connectionOnlyRecipe(const char* command)
{
    return std::string("gdb.remote_command(\"") + command + "\")\ngdb.emit({status = gdb.status()})\n";
}

// Each device-specific key is asked for under its own pcall, so a target that rejects "get
// bootmode" still gets its status reported. A key that fails or answers with an empty text is left
// out of the result.
void toolMcuStatus(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    runScriptTool(server, arguments,
        "local r = {status = gdb.status()}\n"
        "for _, key in ipairs({\"bootmode\", \"ramopen\"}) do\n"
        "  local ok, reply = pcall(gdb.remote_command, \"get \" .. key)\n"
        "  if ok and reply ~= \"\" then r[key] = reply end\n"
        "end\n"
        "gdb.emit(r)\n",
        id, response);
}

// The tool's own arguments are checked before the script is built, and they enter it only as
// decimal numbers. Address '0x1000' with count 2 and the default width gives gdb.read_memory(4096,
// 2, 4); the emitted table repeats the address and the width beside the values.
void toolMcuReadMemory(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    uint32_t address = 0;
    const rapidjson::Value* given = findMember(arguments, "address");
    if (!given || !parseNumberValue(*given, address))
        return McpServer::makeArgumentError(id,
            "mcu_read_memory requires 'address' (an integer or a '0x...' string).", response);
    int64_t count = 1;
    if (const rapidjson::Value* countArgument = findMember(arguments, "count"))
    {
        if (!isSigned64(countArgument))
            return McpServer::makeArgumentError(id, "'count' must be an integer.", response);
        count = countArgument->GetInt64();
        if (count < 1 || count > kLargestCount)
            return McpServer::makeArgumentError(id,
                (boost::format("'count' must be between 1 and %1%.") % kLargestCount).str(), response);
    }
    int width = 4;
    std::string message;
    if (!parseWidthArg(arguments, width, message))
        return McpServer::makeArgumentError(id, message, response);
    const std::string a = std::to_string(address);
    const std::string w = std::to_string(width);
    runScriptTool(server, arguments,
        "gdb.emit({address = " + a + ", width = " + w + ", values = gdb.read_memory(" + a + ", " +
            std::to_string(count) + ", " + w + ")})\n",
        id, response);
}

// An omitted 'registers' and an empty array act alike: both leave `names` empty, and the script
// then asks the target for its full list. One entry that is not a string refuses the whole call.
void toolMcuReadRegisters(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    std::string names;
    if (const rapidjson::Value* given = findMember(arguments, "registers"))
    {
        if (!given->IsArray())
            return McpServer::makeArgumentError(id, "'registers' must be an array of register names.", response);
        for (const rapidjson::Value& entry : given->GetArray())
        {
            if (!entry.IsString())
                return McpServer::makeArgumentError(id, "'registers' must be an array of register names.", response);
            // The names come from the caller, so each one goes through luaQuotedString; pasted in
            // raw, a quote inside a name would end the Lua string early.
            names += (names.empty() ? "" : ", ") + luaQuotedString(textOf(entry));
        }
    }
    // pairs() visits a table in no fixed order, so the full list is sorted to make the reads run
    // in the same order on every call.
    const std::string list = names.empty() ? "local names = {}\n"
                                             "for name in pairs(gdb.registers()) do names[#names + 1] = name end\n"
                                             "table.sort(names)\n"
                                           : "local names = {" + names + "}\n";
    // Each register is read under its own pcall, so one that cannot be read lands in "unreadable"
    // with its error text while the others are still returned. That member exists only when it has
    // an entry. The output is keyed by name, so a register listed twice appears once.
    runScriptTool(server, arguments,
        list + "local out, unreadable = {}, {}\n"
               "for _, name in ipairs(names) do\n"
               "  local ok, value = pcall(gdb.read_register, name)\n"
               "  if ok then out[name] = value else unreadable[name] = tostring(value) end\n"
               "end\n"
               "local r = {registers = out}\n"
               "if next(unreadable) ~= nil then r.unreadable = unreadable end\n"
               "gdb.emit(r)\n",
        id, response, unsignedRegisterMap);
}

void toolMcuHalt(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    runScriptTool(server, arguments, connectionOnlyRecipe("halt"), id, response);
}

void toolMcuResume(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    runScriptTool(server, arguments, connectionOnlyRecipe("resume"), id, response);
}

void toolMcuReset(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    runScriptTool(server, arguments, connectionOnlyRecipe("reset"), id, response);
}

// When the step returns false, the script asks for the status to tell two causes apart: a halted
// target means the server refused the step, any other state is reported as a running target. `r`
// has to be declared before kReadPc is appended, because that snippet fills in r.pc and makes the
// final emit.
void toolMcuStep(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    // Level 0: the tool's failure carries exactly these words.
    runScriptTool(server, arguments,
        std::string("if not gdb.step() then\n"
                    "  if gdb.status().state == \"halted\" then\n"
                    "    error(\"The step failed on the halted target; the server refused it.\", 0)\n"
                    "  end\n"
                    "  error(\"The step was refused: the target is running. Halt it first (mcu_halt).\", 0)\n"
                    "end\n"
                    "local r = {status = gdb.status()}\n") +
            kReadPc,
        id, response);
}

// The whole list is checked and turned into text before the script runs, so one bad entry means
// that nothing is written, not even the values before it.
void toolMcuWriteMemory(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    uint32_t address = 0;
    const rapidjson::Value* given = findMember(arguments, "address");
    if (!given || !parseNumberValue(*given, address))
        return McpServer::makeArgumentError(id,
            "mcu_write_memory requires 'address' (an integer or a '0x...' string).", response);
    const rapidjson::Value* values = findMember(arguments, "values");
    if (!values || !values->IsArray() || values->Empty())
        return McpServer::makeArgumentError(id, "mcu_write_memory requires a non-empty 'values' array.", response);
    if (values->Size() > kLargestCount)
        return McpServer::makeArgumentError(id,
            (boost::format("'values' holds more than %1% units.") % kLargestCount).str(), response);
    int width = 4;
    std::string message;
    if (!parseWidthArg(arguments, width, message))
        return McpServer::makeArgumentError(id, message, response);
    // The largest value that fits: 255 for width 1, 65535 for width 2 and 4294967295 for width 4.
    // The 1ull is needed because shifting a 32-bit int by 32 is undefined. At width 4 the test
    // below cannot fail, since the entries are already parsed into 32 bits.
    const uint64_t largest = (1ull << (8 * width)) - 1;
    std::string list;
    for (rapidjson::SizeType at = 0; at < values->Size(); ++at)
    {
        uint32_t value = 0;
        if (!parseNumberValue((*values)[at], value))
            return McpServer::makeArgumentError(id, "'values' entries must be integers or '0x...' strings.",
                response);
        // The entry number in the message counts from zero: 300 as the third value at width 1 is
        // reported as entry 2 (0x12C).
        if (value > largest)
            return McpServer::makeArgumentError(id,
                (boost::format("'values' entry %1% (0x%2$X) does not fit a width of %3% bytes.") % at % value % width)
                    .str(),
                response);
        list += (at == 0 ? "" : ", ") + std::to_string(value);
    }
    const std::string a = std::to_string(address);
    const std::string w = std::to_string(width);
    const std::string n = std::to_string(values->Size());
    // The same address, count and width serve the write and the read after it, so "readback" lines
    // up with 'values' entry by entry. The script emits what it read without comparing it, so a
    // difference shows in the result but does not fail the call. For address 8192, values 1 and 2
    // and width 2, the write is gdb.write_memory(8192, {1, 2}, 2).
    runScriptTool(server, arguments,
        "gdb.write_memory(" + a + ", {" + list + "}, " + w + ")\n" + "gdb.emit({address = " + a + ", width = " + w +
            ", written = " + n + ", readback = gdb.read_memory(" + a + ", " + n + ", " + w + ")})\n",
        id, response);
}

// The value makes a round trip through signed Lua integers. Writing 0xFFFFFFFFFFFFFFFF to XD0 puts
// that literal into the script, Lua holds it as -1, and unsignedRegisterWrite turns the emitted -1
// back into 18446744073709551615.
void toolMcuWriteRegister(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    const rapidjson::Value* name = findMember(arguments, "register");
    if (!name || !name->IsString())
        return McpServer::makeArgumentError(id, "mcu_write_register requires a 'register' name.", response);
    const std::string registerName = textOf(*name);
    uint64_t value = 0;
    if (!parseRegisterValue(arguments, value))
        return McpServer::makeArgumentError(id,
            "mcu_write_register requires 'value' (an integer of zero or more, or a '0x...' string, of up to 64 "
            "bits).",
            response);
    // Only pair names get their sign undone afterwards, so for any other register a value with bit
    // 63 set would come back negative; it is refused instead. Smaller values are not measured
    // against the register's width here.
    if (value >= (1ull << 63) && !isRegisterPairName(registerName))
        return McpServer::makeArgumentError(id,
            (boost::format("The value 0x%1$X does not fit the register %2%; only the 64-bit C29 register pairs (XA, "
                           "XD, XM) hold a value of 2^63 or more.") %
                value % registerName)
                .str(),
            response);
    const std::string quoted = luaQuotedString(registerName);
    // Hexadecimal matters here: Lua wraps a hex integer literal modulo 2^64 and so keeps all 64
    // bits, while a decimal literal above 2^63-1 would become a float and lose its low bits.
    const std::string hex = "0x" + upperHex(value);
    runScriptTool(server, arguments,
        "gdb.write_register(" + quoted + ", " + hex + ")\n" + "gdb.emit({register = " + quoted + ", value = " + hex +
            ", readback = gdb.read_register(" + quoted + ")})\n",
        id, response, unsignedRegisterWrite);
}

// A text in single quotes for Lua: a backslash before every backslash and single quote.
std::string singleQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
    {
        // The path src\it's.c becomes 'src\\it\'s.c'. Without the added backslashes, Lua would
        // read the path's own ones as the start of escape sequences, and a single quote in a file
        // name would end the string.
        if (c == '\\' || c == '\'')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// Takes either an address or a source line, settles the two time limits, then builds a single
// gdb.run_to or gdb.run_to_line call. Not reaching the place raises no error in this recipe: the
// call then succeeds with whatever gdb.run_to or gdb.run_to_line returned as "reached", beside the
// status.
void toolMcuRunTo(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    const rapidjson::Value* address = findMember(arguments, "address");
    const rapidjson::Value* file = findMember(arguments, "file");
    const rapidjson::Value* line = findMember(arguments, "line");
    // This settles only which of the two forms is meant. 'file' without 'line', or the reverse,
    // gets through and is answered below with a message about the missing half.
    if ((!address && !file && !line) || (address && (file || line)))
        return McpServer::makeArgumentError(id,
            "mcu_run_to needs either 'address' (an integer or a '0x...' string) or 'file' with 'line', not both.",
            response);
    uint32_t target = 0;
    if (address)
    {
        if (!parseNumberValue(*address, target))
            return McpServer::makeArgumentError(id,
                "mcu_run_to requires 'address' (an integer or a '0x...' string).", response);
    }
    else
    {
        if (!file || !file->IsString())
            return McpServer::makeArgumentError(id,
                "Running to a line needs 'file': the source file, as a whole path or as its trailing part, such as "
                "'motor.c'.",
                response);
        // isSigned64 is false for a null pointer, so this also catches a missing 'line' before it
        // is dereferenced.
        if (!isSigned64(line) || line->GetInt64() < 1)
            return McpServer::makeArgumentError(id, "Running to a line needs 'line': the line number.", response);
        // Only the presence of 'elf' is tested here. Its type and the path itself are checked
        // later, when runScriptTool parses the connection.
        if (!findMember(arguments, "elf"))
            return McpServer::makeArgumentError(id,
                "Running to a line needs 'elf': the application's ELF file, whose debug information says where "
                "the line begins.",
                response);
    }
    int64_t runTimeMs = kDefaultRunTimeoutMs;
    if (const rapidjson::Value* given = findMember(arguments, "run_timeout_ms"))
    {
        if (!isSigned64(given))
            return McpServer::makeArgumentError(id, "'run_timeout_ms' must be an integer.", response);
        runTimeMs = given->GetInt64();
        if (runTimeMs < 1 || runTimeMs > kLargestRunTimeoutMs)
            return McpServer::makeArgumentError(id,
                (boost::format("'run_timeout_ms' must be between 1 and %1%.") % kLargestRunTimeoutMs).str(),
                response);
    }
    // `arguments` is read-only, so the time limit is added to a deep copy. `address`, `file` and
    // `line` still point into the original, so growing the copy does not disturb them.
    rapidjson::Document handedOn;
    handedOn.CopyFrom(arguments, handedOn.GetAllocator());
    // The whole call has to outlast the run. With the default run time this is 5000 + 15000 =
    // 20000 ms, which takes the place of the general default of 60000 when no 'timeout_ms' is
    // given. The longest run, 585000, needs 600000, the most that parseTimeoutArg accepts.
    const int64_t requiredMs = runTimeMs + kServerStartMs;
    const rapidjson::Value* timeout = findMember(handedOn, "timeout_ms");
    // An explicit limit is kept if it is long enough: 15000 with the default run time falls short
    // of 20000 and is refused. A limit that is not an integer, or is above the maximum, passes
    // both branches and is refused by parseTimeoutArg.
    if (!timeout)
        handedOn.AddMember("timeout_ms", requiredMs, handedOn.GetAllocator());
    else if (isSigned64(timeout) && timeout->GetInt64() < requiredMs)
        return McpServer::makeArgumentError(id,
            (boost::format("'timeout_ms' must be at least %1%: 'run_timeout_ms' plus %2% ms for the server to start "
                           "and attach.") %
                requiredMs % kServerStartMs)
                .str(),
            response);

    // Only the chosen branch is evaluated, so `file` and `line` are dereferenced only in the form
    // where the checks above have shown them to be present.
    const std::string run = address ? "gdb.run_to(" + std::to_string(target) + ", " + std::to_string(runTimeMs) + ")"
                                    : "gdb.run_to_line(" + singleQuoted(textOf(*file)) + ", " +
                                          std::to_string(line->GetInt64()) + ", " + std::to_string(runTimeMs) + ")";
    // The copy is passed on, not `arguments`, or the limit worked out above would be lost. The
    // status and PC are read after the run call returns, so they describe where the target was
    // left.
    runScriptTool(server, handedOn,
        "local reached = " + run + "\n" + "local r = {reached = reached, status = gdb.status()}\n" + kReadPc, id,
        response);
}


// `name` is stored by reference and has to be a literal. `property` is moved into the object, so
// whatever it allocated must come from the allocator of `properties`; that is why the helpers
// below take the document as well.
void addSchema(rapidjson::Document& properties, const char* name, rapidjson::Value property)
{
    properties.AddMember(rapidjson::StringRef(name), property, properties.GetAllocator());
}

// Puts the shared connection properties after the tool's own. AddMember does not look for
// duplicates, so a tool's own property must not reuse one of the connection names. A rapidjson
// Document cannot be copied, so callers move theirs in.
rapidjson::Document withConnection(rapidjson::Document properties)
{
    gdbToolInputSchema(properties, properties.GetAllocator());
    return properties;
}

// Builds a new document on each call, because gdbToolDefinition takes over the one it is given.
rapidjson::Document connectionOnly()
{
    return withConnection(rapidjson::Document(rapidjson::kObjectType));
}

rapidjson::Value typed(const char* type, const std::string& description, rapidjson::Document& properties)
{
    return schemaProperty(type, description, properties.GetAllocator());
}

// The schema's default only informs the client; the handler sets its own starting value. The two
// have to be kept equal by hand, such as the 1 for 'count' here and in toolMcuReadMemory.
rapidjson::Value withDefault(rapidjson::Value property, int64_t value, rapidjson::Document& properties)
{
    property.AddMember("default", value, properties.GetAllocator());
    return property;
}

} // namespace

// Each entry joins a schema, the names of its required arguments, a flag for tools that change the
// target, and a handler. The flag is false for mcu_status, mcu_read_memory and mcu_read_registers
// and true for the rest. A schema document must be complete before it is moved into
// withConnection, since it is empty afterwards.
std::vector<ToolDefinition> mcuTools(McpServer& server)
{
    std::vector<ToolDefinition> tools;
    tools.push_back(gdbToolDefinition("mcu_status",
        std::string("Read-only MCU status snapshot: attaches non-intrusively (the target keeps running) and returns "
                    "the GDB server's structured status -- run state, target name, core/access port on C29 devices, "
                    "breakpoint and metadata availability -- plus device-specific keys where the target provides "
                    "them (F29H85x: bootmode, ramopen). Safe on a live system. ") +
            kAttachModeNote,
        connectionOnly(), {}, false, bindTool(server, toolMcuStatus)));

    rapidjson::Document read(rapidjson::kObjectType);
    // The address has no declared type because it may be an integer or a string; parseNumberValue
    // in the handler decides what is accepted.
    addSchema(read, "address", schemaUntypedProperty(kAddressDescription, read.GetAllocator()));
    addSchema(read, "count",
        withDefault(typed("integer", "Number of units to read (default 1, max 4096).", read), 1, read));
    addSchema(read, "width", withDefault(typed("integer", widthDescription(), read), 4, read));
    tools.push_back(gdbToolDefinition("mcu_read_memory",
        std::string("Read target memory while the application keeps running (non-intrusive attach, read-only). "
                    "Returns the values as numbers. Use it to sample a variable on a live system. Read peripheral "
                    "registers one unit at a time (count 1): on an F29H85x under SSU Mode 2 a block read of "
                    "peripheral space can return zero-filled values. ") +
            kC28xAddressNote + " " + kMemoryReadExamples + " " + kAttachModeNote,
        withConnection(std::move(read)), {"address"}, false, bindTool(server, toolMcuReadMemory)));

    rapidjson::Document registers(rapidjson::kObjectType);
    {
        // The nested schema is built with the allocator of `registers`, the document it is moved
        // into, so the two share one lifetime.
        auto& allocator = registers.GetAllocator();
        rapidjson::Value names(rapidjson::kObjectType);
        names.AddMember("type", "array", allocator);
        names.AddMember("items", schemaProperty("string", "", allocator), allocator);
        names.AddMember("description",
            "Register names from the target description (e.g. PC, ACC, XAR0 on C28x; PC, A0, D0 on C29x). Omit to "
            "read every named register.",
            allocator);
        addSchema(registers, "registers", std::move(names));
    }
    tools.push_back(gdbToolDefinition("mcu_read_registers",
        std::string("Read CPU registers by name (read-only, non-intrusive attach). Register names come from the GDB "
                    "target description the server serves per CPU family. Reading registers of a running target "
                    "reflects a moving state; halt first (mcu_halt) for a consistent snapshot. ") +
            kAttachModeNote,
        withConnection(std::move(registers)), {}, false, bindTool(server, toolMcuReadRegisters)));

    tools.push_back(gdbToolDefinition("mcu_halt",
        std::string("Halt the CPU of the attached target. ") + kLiveSystemSafetyNote +
            "The result's status.state reports the run state the call left behind. The target stays halted while a "
            "server keeps the probe attached (session_id or port), until mcu_resume; a one-shot call's server exits "
            "with the call, and the probe then releases the target, which runs.",
        connectionOnly(), {}, true, bindTool(server, toolMcuHalt)));
    tools.push_back(gdbToolDefinition("mcu_resume",
        "Resume a halted target. Changes device run state (a writing tool). The result's status.state reports the "
        "run state the call left behind.",
        connectionOnly(), {}, true, bindTool(server, toolMcuResume)));
    tools.push_back(gdbToolDefinition("mcu_reset",
        std::string("Reset the attached target (the target definition's default reset). ") + kLiveSystemSafetyNote +
            "The result's status.state reports the run state the reset left behind, which depends on the device; "
            "when it is halted, mcu_resume resumes it.",
        connectionOnly(), {}, true, bindTool(server, toolMcuReset)));
    tools.push_back(gdbToolDefinition("mcu_step",
        "Execute a single instruction on a halted target and report the resulting PC and status. The target must be "
        "halted (mcu_halt, or a mcu_run_to hit) and stays halted afterwards; status.state reports the run state "
        "left behind, and mcu_resume resumes it. Only a session (session_id) or a 'port' server keeps a target "
        "halted between calls; a running target refuses the step. Changes device state (a writing tool).",
        connectionOnly(), {}, true, bindTool(server, toolMcuStep)));

    rapidjson::Document write(rapidjson::kObjectType);
    addSchema(write, "address", schemaUntypedProperty(kAddressDescription, write.GetAllocator()));
    {
        auto& allocator = write.GetAllocator();
        rapidjson::Value values(rapidjson::kObjectType);
        values.AddMember("type", "array", allocator);
        // An empty item schema accepts any JSON value, which allows integers and '0x...' strings
        // side by side. The handler checks each entry.
        values.AddMember("items", rapidjson::Value(rapidjson::kObjectType), allocator);
        values.AddMember("description", "Values to write, one per unit, each an integer or a '0x...' string.",
            allocator);
        addSchema(write, "values", std::move(values));
    }
    addSchema(write, "width", withDefault(typed("integer", widthDescription(), write), 4, write));
    tools.push_back(gdbToolDefinition("mcu_write_memory",
        std::string("Write target memory and read it back for verification. ") + kLiveSystemSafetyNote +
            "Writing memory of a running application changes its behavior immediately.",
        withConnection(std::move(write)), {"address", "values"}, true, bindTool(server, toolMcuWriteMemory)));

    rapidjson::Document writeRegister(rapidjson::kObjectType);
    addSchema(writeRegister, "register",
        typed("string", "Register name from the target description (e.g. PC, ACC, XAR0 on C28x; PC, A0 on C29x).",
            writeRegister));
    // Left without a type for the same reason as the addresses. A string also spares clients that
    // hold JSON numbers as doubles, which are exact only up to 2^53, from rounding a 64-bit value.
    addSchema(writeRegister, "value",
        schemaUntypedProperty("Value to write, as an integer or a '0x...' string; up to 64 bits for the C29 register "
                              "pairs (XA, XD, XM), and no wider than the register.",
            writeRegister.GetAllocator()));
    tools.push_back(gdbToolDefinition("mcu_write_register",
        std::string("Write a CPU register by name and read it back for verification. ") + kLiveSystemSafetyNote,
        withConnection(std::move(writeRegister)), {"register", "value"}, true, bindTool(server, toolMcuWriteRegister)));

    rapidjson::Document runTo(rapidjson::kObjectType);
    addSchema(runTo, "address",
        schemaUntypedProperty(
            "Address to run to, as an integer or a '0x...' string. An alternative to 'file' with 'line'.",
            runTo.GetAllocator()));
    addSchema(runTo, "file",
        typed("string",
            "Source file of the line to run to, as a whole path or as its trailing part ('motor.c'). Needs 'line' "
            "and 'elf'; every address the line's statements begin at is armed.",
            runTo));
    addSchema(runTo, "line", typed("integer", "Line number to run to; needs 'file' and 'elf'.", runTo));
    // The same constant serves here and as the handler's starting value, so the advertised default
    // and the real one cannot drift apart.
    addSchema(runTo, "run_timeout_ms",
        withDefault(typed("integer",
                        "How long to let the target run before it is interrupted, in milliseconds (default 5000).",
                        runTo),
            kDefaultRunTimeoutMs, runTo));
    // The required list is empty because neither form is mandatory by itself; toolMcuRunTo
    // enforces the choice between 'address' and 'file' with 'line', and the need for 'elf' with
    // the latter.
    tools.push_back(gdbToolDefinition("mcu_run_to",
        std::string(
            "Set a breakpoint at the address, run, wait for the hit, and clear the breakpoint again; a running "
            "target is halted first. Reports whether the address was reached, which is only where the target "
            "stopped with the PC at it (or at an address of the line), and the resulting PC/status; on timeout the "
            "target is interrupted. The target stays halted afterwards in a session; a one-shot call's server exits "
            "with the call, and the target then runs. C28x RAM addresses take a patched ESTOP0 (mcu_status reports "
            "software_breakpoints); C28x flash addresses take one of 2 comparators, then one of 8 ERAD comparators "
            "where the part has an ERAD; on the F29H85x every address, RAM or flash, takes one of 8 ERAD "
            "comparators per CPU (mcu_status reports hardware_breakpoints_supported). ") +
            kLiveSystemSafetyNote,
        withConnection(std::move(runTo)), {}, true, bindTool(server, toolMcuRunTo)));
    return tools;
}

} // namespace agent
