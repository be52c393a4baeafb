// A stand-in for a TI GTI probe driver library, for tests only: it exports the GTI entry points with the
// prototypes the plug-in calls them through, and each driver handle simulates one core (memory of 32-bit
// elements, registers, a run state with GTI status values, hardware breakpoints, reset types, the extended
// status, block reset). Variants of the library export fewer names (chosen when it is linked).
//
// The JSON file named by the environment variable GTI_STAND_IN_CONTROL steers it; it is read at every call,
// and a missing file means the defaults:
//   "log"              file to which every call is appended as one JSON line, with its arguments
//   "fail"             {"GTI_x": {"code": n, "short": text, "message": text}}: that entry answers n (not 0)
//                      and leaves the error for GTI_GETERRSTR_EX3
//   "update_required"  GTI_INIT_EX answers -1040 "Update" (writing a handle) until GTI_SETERRRESPONSE
//                      (handle, 0, -1040); with "update_sticks" it keeps answering so
//   "unterminated"     GTI_GETERRSTR_EX3 fills both text buffers to their ends without a terminating zero
//   "status"           GTI_STAT's answer in place of the core's run state
//   "status_ex"        the seven values of GTI_STAT_EX2
//   "reset_types"      [{"name", "description", "flags"}]; texts longer than their fields fill them whole
//   "hbp_types"        GTI_NUM_HBP_TYPES's answer (default 2)
//   "memory"           {"address": [elements]}: contents of every new core
//
// A test may attach a device model from its own process (GtiStandInDevice.h): the cores initialised under
// the device's core name then read, write and run on it.
#include "GtiStandInDevice.h"
#include "kxemu/emu/ti_emu/GtiEntryPoints.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Simulates a probe driver in memory and records how it is called. An entry usually looks up its
// core by handle, builds one log line in a Call, lets Call::answer apply a configured failure and
// write the line, and changes the core only when the answer is 0. Cores and the last error are
// shared by the whole library and stay until it is unloaded; GTI_GETERRSTR_EX3 reads that error
// afterwards. When an attached device owns the core, memory accesses go to the device and runs are
// reported to it, under one mutex. C linkage keeps the exported names unmangled for lookup by
// name.
#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// GTI status values of the simulated run state.
constexpr std::int32_t kRunning = 0;
// Also the state after connecting, a step and a reset, since all of them finish at once here.
constexpr std::int32_t kHalted = 1;
// The state of a new core, and GTI_STAT's answer for an unknown handle.
constexpr std::int32_t kDisconnected = 2;
// Entered by a run with mode 4; other modes give kRunning.
constexpr std::int32_t kFreeRunning = 9;
constexpr std::int32_t kBadHandle = -1;

// The state behind one handle. The handle given out by GTI_INIT_EX is the address of this object.
struct Core
{
    // Counts from 1, because 0 in a log line means that the call had no core.
    int id = 0;
    std::string name;
    // Holds only the elements that were written or configured; an absent address reads as 0.
    std::map<std::uint32_t, std::uint32_t> memory;
    // Keyed by the driver's register id; a register that was never written reads as 0.
    std::map<std::uint32_t, std::uint32_t> registers;
    std::set<std::uint32_t> breakpoints;
    std::int32_t status = kDisconnected;
};

// What GTI_GETERRSTR_EX3 reports.
struct DriverError
{
    std::int32_t code = 0;
    std::string shortText;
    std::string message;
};

// Owns the cores. The pointers keep each core at its address while the vector grows, which handles
// depend on. Nothing is removed, so a handle stays known even after GTI_QUIT.
std::vector<std::unique_ptr<Core>> gCores;
// One for the library, not one for each handle. A success does not clear it, so it can be read
// repeatedly until the next failure replaces it.
DriverError gLastError;
// Set by GTI_SETERRRESPONSE and then valid for every later GTI_INIT_EX of this loaded library.
bool gFirmwareUpdated = false;
// The attached device; the test attaches and detaches it from its own thread while the probe's calls run.
std::mutex gDeviceMutex;
// Not owned; null while no device is attached. Read and changed only with gDeviceMutex held.
const GtiStandInDevice* gDevice = nullptr;

// The attached device, when it owns this core (gDeviceMutex held).
const GtiStandInDevice* deviceOf(const Core& core)
{
    // Compares the names by content. The pointer may be used only until the mutex is released, as
    // the device can be detached after that.
    return gDevice && gDevice->coreName && core.name == gDevice->coreName ? gDevice : nullptr;
}

// Leaves the error for a refused access, whose code the caller then returns. The log line has been
// written by then, so a refusal shows in the return value and the error report, not in the line.
void refuseOnDevice()
{
    gLastError = {-3, "Device", "The device refused the memory access."};
}

// Reads the settings afresh and always answers an object, so callers can look up members without a
// check. A missing file, broken JSON or another kind of value gives an empty object.
rapidjson::Document control()
{
    rapidjson::Document document;
    // A new rapidjson document is null, not an object.
    document.SetObject();
    const char* path = std::getenv("GTI_STAND_IN_CONTROL");
    if (!path)
        return document;
    std::ifstream file(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    rapidjson::Document parsed;
    if (parsed.Parse(text.c_str()).HasParseError() || !parsed.IsObject())
        return document;
    return parsed;
}

// Answers null for a missing member as well as for a value that is not an object, so lookups can
// be chained. The pointer leads into the document, which the caller must keep alive while using
// it.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Only a JSON true counts; a missing member or another type, such as 1, is false.
bool flag(const rapidjson::Value& object, const char* name)
{
    const auto* value = member(object, name);
    return value && value->IsBool() && value->GetBool();
}

// Takes the stored length, so a zero character inside the JSON string does not cut the text.
std::string text(const rapidjson::Value* value)
{
    return value && value->IsString() ? std::string(value->GetString(), value->GetStringLength()) : std::string();
}

// One log line under construction: {"call": entry, "core": id, ...}.
class Call
{
public:
    // The writer is bound to the buffer, which is declared before it and therefore built first.
    // The object opened here is closed by answer.
    Call(const char* entry, const Core* core) : mWriter(mBuffer)
    {
        mWriter.StartObject();
        mWriter.Key("call");
        mWriter.String(entry);
        mWriter.Key("core");
        mWriter.Int(core ? core->id : 0);
    }

    // 64 bits hold both signed and unsigned 32-bit arguments unchanged: 0xFFFFFFFF is logged as
    // 4294967295, not as -1.
    Call& field(const char* name, std::int64_t value)
    {
        mWriter.Key(name);
        mWriter.Int64(value);
        return *this;
    }
    Call& field(const char* name, const std::string& value)
    {
        mWriter.Key(name);
        mWriter.String(value.c_str(), rapidjson::SizeType(value.size()));
        return *this;
    }
    // Needs its own name: as an overload of field, a bool parameter would also attract const char*
    // arguments, because pointer to bool is preferred to building a std::string.
    Call& flagField(const char* name, bool value)
    {
        mWriter.Key(name);
        mWriter.Bool(value);
        return *this;
    }
    Call& list(const char* name, const std::vector<std::string>& values)
    {
        mWriter.Key(name);
        mWriter.StartArray();
        for (const auto& value : values)
            mWriter.String(value.c_str(), rapidjson::SizeType(value.size()));
        mWriter.EndArray();
        return *this;
    }
    // A null pointer gives an empty array whatever the count, so a call without a buffer can still
    // be logged.
    Call& numbers(const char* name, const std::uint32_t* values, std::uint32_t count)
    {
        mWriter.Key(name);
        mWriter.StartArray();
        for (std::uint32_t i = 0; values && i < count; ++i)
            mWriter.Uint(values[i]);
        mWriter.EndArray();
        return *this;
    }

    // Writes the line and answers the entry's result: the configured failure, if any, else `result`.
    std::int32_t answer(const char* entry, std::int32_t result = 0)
    {
        // Kept in a local because the pointers taken below lead into it.
        const auto settings = control();
        const auto* failures = member(settings, "fail");
        const auto* failure = failures ? member(*failures, entry) : nullptr;
        if (failure)
        {
            // The configured error replaces one that the entry may have set just before, so it
            // wins over a refused handle too. Without an integer code the answer is -1.
            const auto* code = member(*failure, "code");
            gLastError = {code && code->IsInt() ? code->GetInt() : -1, text(member(*failure, "short")),
                          text(member(*failure, "message"))};
            result = gLastError.code;
        }
        // The answer is the last field, and the object ends after it; each Call must therefore be
        // answered once, after all its other fields.
        field("answer", result);
        mWriter.EndObject();
        if (const auto* path = member(settings, "log"); path && path->IsString())
            std::ofstream(path->GetString(), std::ios::app) << mBuffer.GetString() << "\n";
        return result;
    }

private:
    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mWriter;
};

// Compares addresses without following the handle, so a null or foreign one simply finds no core.
Core* coreOf(gti::Handle handle)
{
    for (const auto& core : gCores)
        if (core.get() == handle)
            return core.get();
    return nullptr;
}

// Ends a call whose handle is unknown. The error is set before answer, so that a failure
// configured for the entry can still replace it.
std::int32_t refuseHandle(Call& call, const char* entry)
{
    gLastError = {kBadHandle, "Handle", "The handle is not one of this driver's."};
    return call.answer(entry, kBadHandle);
}

// Creates a core with the configured memory and answers its address, while gCores keeps the
// ownership.
Core* newCore(const char* name)
{
    auto core = std::make_unique<Core>();
    // Cores are never removed, so the size gives unique numbers: 1 for the first, 2 for the
    // second.
    core->id = int(gCores.size()) + 1;
    core->name = name ? name : "";
    const auto settings = control();
    if (const auto* memory = member(settings, "memory"); memory && memory->IsObject())
        for (const auto& block : memory->GetObject())
        {
            // Base 0 lets the JSON key be decimal or, with 0x, hexadecimal.
            std::uint32_t address = std::uint32_t(std::strtoul(block.name.GetString(), nullptr, 0));
            for (const auto& element : block.value.GetArray())
                core->memory[address++] = element.GetUint();
        }
    gCores.push_back(std::move(core));
    return gCores.back().get();
}

// Looks at the raw bytes, so it also covers the reserved parts of a record.
bool allZero(const void* bytes, std::size_t size)
{
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    return std::all_of(begin, begin + size, [](std::uint8_t byte) { return byte == 0; });
}

std::string fileText(const char* path)
{
    std::ifstream file(path ? path : "");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Keeps at most 65536 bytes, which bounds the size of the log line.
    content.resize(std::min<std::size_t>(content.size(), 64 * 1024));
    return content;
}

// Copies the text into a field of `size` bytes: NUL-terminated when it is shorter, filling it otherwise.
void fill(char* field, std::size_t size, const std::string& value)
{
    // Clearing the whole field first supplies the terminating zero of a shorter text and leaves no
    // old bytes behind it.
    std::fill(field, field + size, '\0');
    std::copy_n(value.begin(), std::min(size, value.size()), field);
}

// A text repeated to exactly `size` bytes, without a terminating zero.
void fillWhole(char* buffer, std::int32_t size, const std::string& value)
{
    // The pattern must not be empty, since the loop takes the index modulo its size.
    const std::string pattern = value.empty() ? std::string("x") : value;
    for (std::int32_t i = 0; i < size; ++i)
        buffer[i] = pattern[std::size_t(i) % pattern.size()];
}

// The shared body of the entries that take the handle and one number.
template <typename Change>
std::int32_t withValue(const char* entry, gti::Handle handle, std::int32_t value, Change change)
{
    Core* core = coreOf(handle);
    Call call(entry, core);
    // Logged before the handle is checked, so that a refused call shows its argument too.
    call.field("value", value);
    if (!core)
        return refuseHandle(call, entry);
    const std::int32_t result = call.answer(entry);
    // A failing entry leaves the core as it was.
    if (result == 0)
        change(*core);
    return result;
}

// Shared by both read entries. The access number is only logged; zerosAfter says whether the extra
// zero arguments of the longer prototype were zero.
std::int32_t readMemory(const char* entry, gti::Handle handle, std::uint32_t address, gti::Zero zero1,
                        std::uint32_t count, gti::Zero zero2, gti::Zero zero3, gti::Zero zero4, std::int32_t access,
                        std::uint32_t* values, bool zerosAfter)
{
    Core* core = coreOf(handle);
    Call call(entry, core);
    call.field("address", address).field("count", count).field("access", access);
    call.flagField("zeros", zero1 == 0 && zero2 == 0 && zero3 == 0 && zero4 == 0 && zerosAfter);
    call.flagField("buffer", values != nullptr);
    if (!core)
        return refuseHandle(call, entry);
    const std::int32_t result = call.answer(entry);
    // Without a buffer there is nothing to fill, and the call still succeeds.
    if (result != 0 || !values)
        return result;
    // Held through the device's callback, so the device cannot be detached in the middle of a
    // read. The callback must not attach or detach a device itself, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(gDeviceMutex);
    if (const auto* device = deviceOf(*core))
    {
        if (device->read(device->context, address, values, count))
            return 0;
        refuseOnDevice();
        return gLastError.code;
    }
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // Uses find instead of the index operator, so that reading does not create elements.
        const auto found = core->memory.find(address + i);
        values[i] = found == core->memory.end() ? 0 : found->second;
    }
    return result;
}

// The counterpart of readMemory, with the same order of steps: log, check the handle, answer, then
// write to the device or to the core.
std::int32_t writeMemory(const char* entry, gti::Handle handle, std::uint32_t address, gti::Zero zero1,
                         std::uint32_t count, gti::Zero zero2, gti::Zero zero3, gti::Zero zero4, std::int32_t access,
                         std::uint32_t* values, bool zerosAfter)
{
    Core* core = coreOf(handle);
    Call call(entry, core);
    call.field("address", address).field("count", count).field("access", access);
    call.flagField("zeros", zero1 == 0 && zero2 == 0 && zero3 == 0 && zero4 == 0 && zerosAfter);
    // Logs the elements themselves, so a test can check what was sent even if the write is then
    // refused.
    call.numbers("values", values, count);
    if (!core)
        return refuseHandle(call, entry);
    const std::int32_t result = call.answer(entry);
    if (result != 0 || !values)
        return result;
    std::lock_guard<std::mutex> lock(gDeviceMutex);
    // A core owned by a device does not keep the elements itself, so its own memory map stays
    // unchanged.
    if (const auto* device = deviceOf(*core))
    {
        if (device->write(device->context, address, values, count))
            return 0;
        refuseOnDevice();
        return gLastError.code;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        core->memory[address + i] = values[i];
    return result;
}

std::int32_t breakpoint(const char* entry, gti::Handle handle, std::uint32_t address, std::int32_t kind,
                        std::int32_t count, bool set)
{
    Core* core = coreOf(handle);
    Call call(entry, core);
    call.field("address", address).field("kind", kind).field("count", count);
    if (!core)
        return refuseHandle(call, entry);
    const std::int32_t result = call.answer(entry);
    if (result == 0)
        set ? void(core->breakpoints.insert(address)) : void(core->breakpoints.erase(address));
    return result;
}

} // namespace

STAND_IN_EXPORT std::int32_t GTI_INIT_EX(gti::Zero zero1, const char* coreName, std::int32_t apSelectNumber,
                                         const char* boardFile, gti::Zero zero2, gti::Zero zero3, gti::Zero zero4,
                                         GtiInitRecord* record, gti::Handle* handleSlot)
{
    // No core exists yet, so the line carries core 0.
    Call call("GTI_INIT_EX", nullptr);
    call.flagField("zeros", zero1 == 0 && zero2 == 0 && zero3 == 0 && zero4 == 0);
    call.field("coreName", coreName ? coreName : "").field("apSelectNumber", apSelectNumber);
    // Logs the board file's content as it is during this call, so a later change or removal does
    // not matter to the test.
    call.field("boardFile", boardFile ? boardFile : "").field("boardText", fileText(boardFile));
    call.flagField("handleSlot", handleSlot != nullptr);
    if (record)
    {
        std::vector<std::string> names, values;
        // Stops at once when either array is null, whatever the count says.
        for (std::uint32_t i = 0; i < record->propertyCount && record->propertyNames && record->propertyValues; ++i)
        {
            names.emplace_back(record->propertyNames[i]);
            values.emplace_back(record->propertyValues[i]);
        }
        call.field("kind", record->kind).field("length", record->length);
        // The placeholder keeps a null pointer apart from an empty text in the log.
        call.field("recordBoard", record->boardFile ? record->boardFile : "(null)");
        call.field("dummy", record->dummy ? record->dummy : "(null)");
        call.field("propertyCount", record->propertyCount);
        call.flagField("propertyArrays", record->propertyNames != nullptr && record->propertyValues != nullptr);
        call.list("propertyNames", names).list("propertyValues", values);
        call.flagField("reservedZero", allZero(record->reserved1, sizeof(record->reserved1)) &&
                                           allZero(record->reserved2, sizeof(record->reserved2)) &&
                                           allZero(record->reserved3, sizeof(record->reserved3)) &&
                                           record->reserved4 == 0);
    }
    const auto settings = control();
    // The first call answers -1040 and writes a handle, which the caller needs for
    // GTI_SETERRRESPONSE. That call sets gFirmwareUpdated, and the next GTI_INIT_EX passes on with
    // a new core, number 2 if none existed before. With "update_sticks" the flag makes no
    // difference.
    if (flag(settings, "update_required") && (!gFirmwareUpdated || flag(settings, "update_sticks")))
    {
        *handleSlot = newCore(coreName);
        gLastError = {gti::kFirmwareUpdateRequired, "Update", "The probe's firmware must be updated."};
        return call.answer("GTI_INIT_EX", gti::kFirmwareUpdateRequired);
    }
    const std::int32_t result = call.answer("GTI_INIT_EX");
    // On an ordinary failure no core is made and the caller's handle is left alone.
    if (result == 0 && handleSlot)
        *handleSlot = newCore(coreName);
    return result;
}

STAND_IN_EXPORT std::int32_t GTI_QUIT(gti::Handle handle)
{
    Core* core = coreOf(handle);
    Call call("GTI_QUIT", core);
    // The core stays in gCores, so the handle is still accepted afterwards; it is up to the caller
    // to forget it.
    return core ? call.answer("GTI_QUIT") : refuseHandle(call, "GTI_QUIT");
}

STAND_IN_EXPORT std::int32_t GTI_CONNECT(gti::Handle handle, std::int32_t value)
{
    // The value is only logged; connecting halts the core whatever it is.
    return withValue("GTI_CONNECT", handle, value, [](Core& core) { core.status = kHalted; });
}

STAND_IN_EXPORT std::int32_t GTI_CONNECT2(gti::Handle handle, std::int32_t value)
{
    return withValue("GTI_CONNECT2", handle, value, [](Core& core) { core.status = kHalted; });
}

STAND_IN_EXPORT std::int32_t GTI_DISCONNECT(gti::Handle handle)
{
    Core* core = coreOf(handle);
    Call call("GTI_DISCONNECT", core);
    if (!core)
        return refuseHandle(call, "GTI_DISCONNECT");
    // Set before the answer, so the core counts as disconnected even when a failure is configured,
    // unlike in the entries built on withValue.
    core->status = kDisconnected;
    return call.answer("GTI_DISCONNECT");
}

// Reports gLastError. An unknown handle is not refused here, because the error that refuseHandle
// left must itself be readable.
STAND_IN_EXPORT std::int32_t GTI_GETERRSTR_EX3(gti::Handle handle, std::int32_t* value1, std::int32_t* code,
                                               std::int32_t* value3, std::int32_t* value4, std::int32_t* value5,
                                               std::int32_t* value6, std::int32_t* value7, char* shortText,
                                               std::int32_t shortTextLength, char* message,
                                               std::int32_t messageLength)
{
    std::int32_t* values[] = {value1, code, value3, value4, value5, value6, value7};
    Call call("GTI_GETERRSTR_EX3", coreOf(handle));
    // The caller's values and texts are examined before anything is written to them; after the
    // writes below this could no longer be seen.
    call.flagField("valuesZero",
                   std::all_of(std::begin(values), std::end(values), [](std::int32_t* v) { return v && *v == 0; }));
    call.field("shortTextLength", shortTextLength).field("messageLength", messageLength);
    call.flagField("textsEmpty", shortText && message && shortText[0] == '\0' && message[0] == '\0');
    // The values the plug-in does not use carry noise, so that reading the wrong one shows.
    for (std::int32_t* value : values)
        *value = 7777;
    *code = gLastError.code;
    if (flag(control(), "unterminated"))
    {
        fillWhole(shortText, shortTextLength, gLastError.shortText);
        fillWhole(message, messageLength, gLastError.message);
    }
    else
    {
        // Cut to one less than the buffer, so that fill always leaves a terminating zero: at most
        // 63 characters for a length of 64.
        fill(shortText, std::size_t(shortTextLength), gLastError.shortText.substr(0, std::size_t(shortTextLength - 1)));
        fill(message, std::size_t(messageLength), gLastError.message.substr(0, std::size_t(messageLength - 1)));
    }
    return call.answer("GTI_GETERRSTR_EX3");
}

STAND_IN_EXPORT std::int32_t GTI_READREG(gti::Handle handle, std::uint32_t registerId, std::uint32_t* value)
{
    Core* core = coreOf(handle);
    Call call("GTI_READREG", core);
    // Records what the caller's variable held before the result overwrites it.
    call.field("register", registerId).flagField("valueZero", value && *value == 0);
    if (!core)
        return refuseHandle(call, "GTI_READREG");
    const std::int32_t result = call.answer("GTI_READREG");
    // The index operator adds a register that was never written, with the value 0.
    if (result == 0)
        *value = core->registers[registerId];
    return result;
}

STAND_IN_EXPORT std::int32_t GTI_WRITEREG(gti::Handle handle, std::uint32_t registerId, std::uint32_t* value)
{
    Core* core = coreOf(handle);
    Call call("GTI_WRITEREG", core);
    call.field("register", registerId).field("value", value ? *value : 0);
    if (!core)
        return refuseHandle(call, "GTI_WRITEREG");
    const std::int32_t result = call.answer("GTI_WRITEREG");
    if (result == 0)
        core->registers[registerId] = *value;
    return result;
}

STAND_IN_EXPORT std::int32_t GTI_READMEM_BLK(gti::Handle handle, std::uint32_t address, gti::Zero zero1,
                                             std::uint32_t count, gti::Zero zero2, gti::Zero zero3, gti::Zero zero4,
                                             std::int32_t access, std::uint32_t* values)
{
    // This prototype has no arguments after the buffer, so nothing there can be other than zero.
    return readMemory("GTI_READMEM_BLK", handle, address, zero1, count, zero2, zero3, zero4, access, values, true);
}

STAND_IN_EXPORT std::int32_t GTI_READMEM_WITH_STAT(gti::Handle handle, std::uint32_t address, gti::Zero zero1,
                                                   std::uint32_t count, gti::Zero zero2, gti::Zero zero3,
                                                   gti::Zero zero4, std::int32_t access, std::uint32_t* values,
                                                   gti::Zero zero5, gti::Zero zero6)
{
    // The two zeros after the buffer are folded into the same logged flag as the other four.
    return readMemory("GTI_READMEM_WITH_STAT", handle, address, zero1, count, zero2, zero3, zero4, access, values,
                      zero5 == 0 && zero6 == 0);
}

STAND_IN_EXPORT std::int32_t GTI_WRITEMEM_BLK(gti::Handle handle, std::uint32_t address, gti::Zero zero1,
                                              std::uint32_t count, gti::Zero zero2, gti::Zero zero3, gti::Zero zero4,
                                              std::int32_t access, std::uint32_t* values)
{
    return writeMemory("GTI_WRITEMEM_BLK", handle, address, zero1, count, zero2, zero3, zero4, access, values, true);
}

STAND_IN_EXPORT std::int32_t GTI_WRITEMEM_WITH_STAT(gti::Handle handle, std::uint32_t address, gti::Zero zero1,
                                                    std::uint32_t count, gti::Zero zero2, gti::Zero zero3,
                                                    gti::Zero zero4, std::int32_t access, std::uint32_t* values,
                                                    gti::Zero zero5, gti::Zero zero6)
{
    return writeMemory("GTI_WRITEMEM_WITH_STAT", handle, address, zero1, count, zero2, zero3, zero4, access, values,
                       zero5 == 0 && zero6 == 0);
}

namespace {

// Shared by both run entries, and called only after the answer was 0, so a failed run is not
// reported to the device.
void startRunning(Core& core, std::int32_t runMode)
{
    core.status = runMode == 4 ? kFreeRunning : kRunning;
    std::lock_guard<std::mutex> lock(gDeviceMutex);
    // The ran callback is optional. It runs with the mutex held, so it must not attach or detach a
    // device.
    if (const auto* device = deviceOf(core); device && device->ran)
        device->ran(device->context);
}

} // namespace

STAND_IN_EXPORT std::int32_t GTI_RUN(gti::Handle handle, std::int32_t runMode)
{
    return withValue("GTI_RUN", handle, runMode, [runMode](Core& core) { startRunning(core, runMode); });
}

// Does not go through withValue, because the options must be added to the log line before it is
// answered.
STAND_IN_EXPORT std::int32_t GTI_RUN_EX(gti::Handle handle, std::int32_t runMode, GtiRunOptions* options)
{
    Core* core = coreOf(handle);
    Call call("GTI_RUN_EX", core);
    call.field("value", runMode).flagField("optionsZero", options && allZero(options, sizeof(*options)));
    if (!core)
        return refuseHandle(call, "GTI_RUN_EX");
    const std::int32_t result = call.answer("GTI_RUN_EX");
    if (result == 0)
        startRunning(*core, runMode);
    return result;
}

STAND_IN_EXPORT std::int32_t GTI_STEP(gti::Handle handle, std::int32_t argument)
{
    // The step is over when the call returns, so the core is halted again and never seen running.
    return withValue("GTI_STEP", handle, argument, [](Core& core) { core.status = kHalted; });
}

STAND_IN_EXPORT std::int32_t GTI_HALT(gti::Handle handle, std::int32_t argument)
{
    return withValue("GTI_HALT", handle, argument, [](Core& core) { core.status = kHalted; });
}

STAND_IN_EXPORT std::int32_t GTI_STAT(gti::Handle handle)
{
    Core* core = coreOf(handle);
    Call call("GTI_STAT", core);
    const auto settings = control();
    const auto* forced = member(settings, "status");
    // The configured status comes first, then the core's own. An unknown handle reads as
    // disconnected and is not refused.
    const std::int32_t status = forced && forced->IsInt() ? forced->GetInt() : core ? core->status : kDisconnected;
    // The status is the answer itself; a configured failure for GTI_STAT takes its place.
    return call.answer("GTI_STAT", status);
}

STAND_IN_EXPORT std::int32_t GTI_STAT_EX2(gti::Handle handle, GtiStatusEx* status)
{
    Core* core = coreOf(handle);
    Call call("GTI_STAT_EX2", core);
    call.flagField("recordZero", status && allZero(status, sizeof(*status)));
    if (!core)
        return refuseHandle(call, "GTI_STAT_EX2");
    const auto settings = control();
    std::uint32_t values[7] = {4, 256, 514, 769, 1024, 0, 1536};
    // A shorter list replaces only the first values and keeps the defaults for the rest; elements
    // after the seventh are ignored.
    if (const auto* given = member(settings, "status_ex"); given && given->IsArray())
        for (rapidjson::SizeType i = 0; i < std::min<rapidjson::SizeType>(7, given->Size()); ++i)
            values[i] = (*given)[i].GetUint();
    const std::int32_t result = call.answer("GTI_STAT_EX2");
    if (result == 0)
        *status = GtiStatusEx{values[0], values[1], values[2], values[3], values[4], values[5], values[6], {}};
    return result;
}

STAND_IN_EXPORT std::int32_t GTI_RESET(gti::Handle handle, std::int32_t resetType)
{
    return withValue("GTI_RESET", handle, resetType, [](Core& core) { core.status = kHalted; });
}

STAND_IN_EXPORT std::int32_t GTI_RESET_EX(gti::Handle handle, std::int32_t resetType)
{
    return withValue("GTI_RESET_EX", handle, resetType, [](Core& core) { core.status = kHalted; });
}

STAND_IN_EXPORT std::int32_t GTI_SETERRRESPONSE(gti::Handle handle, gti::Zero zero, std::int32_t code)
{
    Call call("GTI_SETERRRESPONSE", coreOf(handle));
    call.field("zero", zero).field("code", code);
    // Remembered for the whole library, whichever handle was passed and even if this entry is
    // configured to fail.
    if (code == gti::kFirmwareUpdateRequired)
        gFirmwareUpdated = true;
    return call.answer("GTI_SETERRRESPONSE");
}

namespace {

// One configured or default reset type, with texts that may be longer than the fields of
// GtiResetInfo.
struct ResetType
{
    std::string name;
    std::string description;
    std::uint32_t flags;
};

// Read afresh for every call, so the count and the details agree only while the control file stays
// the same. The texts are copies and outlive the parsed settings.
std::vector<ResetType> resetTypes()
{
    const auto settings = control();
    const auto* given = member(settings, "reset_types");
    // An absent list gives two defaults, while an empty one means that there are no reset types.
    if (!given || !given->IsArray())
        return {{"System reset", "Resets the whole device.", 1}, {"CPU reset", "Resets the CPU only.", 5}};
    std::vector<ResetType> types;
    for (const auto& type : given->GetArray())
    {
        const auto* flags = member(type, "flags");
        types.push_back({text(member(type, "name")), text(member(type, "description")),
                         flags && flags->IsUint() ? flags->GetUint() : 0});
    }
    return types;
}

} // namespace

STAND_IN_EXPORT std::int32_t GTI_GET_NUM_RESETS(gti::Handle handle)
{
    Core* core = coreOf(handle);
    Call call("GTI_GET_NUM_RESETS", core);
    // The count is returned as the answer, so a positive number is not an error here.
    return call.answer("GTI_GET_NUM_RESETS", std::int32_t(resetTypes().size()));
}

STAND_IN_EXPORT std::int32_t GTI_GET_RESET_INFO(gti::Handle handle, std::uint32_t index, GtiResetInfo* info)
{
    Core* core = coreOf(handle);
    Call call("GTI_GET_RESET_INFO", core);
    call.field("index", index).field("revision", info ? info->revision : 0);
    // Checks everything from the name to the end of the record; the revision is left out because
    // the caller sets it.
    call.flagField("recordZero", info && allZero(info->name, sizeof(GtiResetInfo) - sizeof(info->revision)));
    if (!core)
        return refuseHandle(call, "GTI_GET_RESET_INFO");
    const auto types = resetTypes();
    // Valid indexes run from 0 to the count minus 1; with two types, index 2 is refused with -2.
    if (index >= types.size())
    {
        gLastError = {-2, "Index", "No reset type of that index."};
        return call.answer("GTI_GET_RESET_INFO", -2);
    }
    const std::int32_t result = call.answer("GTI_GET_RESET_INFO");
    if (result == 0)
    {
        // Overwrites the caller's revision, so a test can tell the driver's answer from the value
        // sent in.
        info->revision = 3;
        // A name as long as the field or longer fills it without a terminating zero, so readers
        // must stop at the field's end.
        fill(info->name, sizeof(info->name), types[index].name);
        fill(info->description, sizeof(info->description), types[index].description);
        info->requirements = types[index].flags;
    }
    return result;
}

STAND_IN_EXPORT std::int32_t GTI_BLOCK_RESET(gti::Handle handle, std::int32_t mode)
{
    // Nothing in the simulated core changes; the call is only logged and answered.
    return withValue("GTI_BLOCK_RESET", handle, mode, [](Core&) {});
}

STAND_IN_EXPORT std::int32_t GTI_SETBP(gti::Handle handle, std::uint32_t address, std::int32_t kind,
                                       std::int32_t count)
{
    return breakpoint("GTI_SETBP", handle, address, kind, count, true);
}

STAND_IN_EXPORT std::int32_t GTI_CLEARBP(gti::Handle handle, std::uint32_t address, std::int32_t kind,
                                         std::int32_t count)
{
    return breakpoint("GTI_CLEARBP", handle, address, kind, count, false);
}

STAND_IN_EXPORT std::int32_t GTI_NUM_HBP_TYPES(gti::Handle handle)
{
    Call call("GTI_NUM_HBP_TYPES", coreOf(handle));
    const auto settings = control();
    const auto* count = member(settings, "hbp_types");
    // 0 is a valid setting and means no hardware breakpoints; only a missing or non-integer value
    // gives 2.
    return call.answer("GTI_NUM_HBP_TYPES", count && count->IsInt() ? count->GetInt() : 2);
}

// Attaches a device, or detaches the current one when given null. It waits for a callback in
// progress, so once it returns the previous device is no longer called and may be destroyed. The
// library keeps only the pointer, so an attached device must stay alive.
STAND_IN_EXPORT void GTI_STAND_IN_ATTACH_DEVICE(const GtiStandInDevice* device)
{
    std::lock_guard<std::mutex> lock(gDeviceMutex);
    gDevice = device;
}
// Ties the function to the pointer type declared for it in GtiStandInDevice.h, so that a change on
// one side alone does not compile.
static_assert(std::is_same_v<decltype(&GTI_STAND_IN_ATTACH_DEVICE), GtiStandInAttach>);

// The names and prototypes are the plug-in's: a mismatch fails to compile here.
#define STAND_IN_PROTOTYPE(symbol, prototype, required) static_assert(std::is_same_v<decltype(&symbol), gti::prototype>);
// Expands to one compile-time check for each entry in the plug-in's list and produces no code. An
// entry added to that list must therefore be defined above as well.
TVX_GTI_ENTRY_POINTS(STAND_IN_PROTOTYPE)
#undef STAND_IN_PROTOTYPE
