#pragma once

// The GTI driver interface as this plug-in calls it: the records exchanged with the driver, the entry
// points it looks up by name, and their prototypes. Written from what the plug-in passes and relies on;
// the meaning of the arguments it passes as zero is the driver's. Those zeros are pointer-sized, so they
// read as zero at whatever width the driver takes them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static_assert(sizeof(void*) == 8, "the driver records are laid out for 64-bit hosts");

namespace gti {

// The opaque driver instance that GTI_INIT_EX writes; null means no instance.
using Handle = void*;
// An argument always passed as 0.
using Zero = std::intptr_t;

} // namespace gti

// Filled by GTI_GET_RESET_INFO; zero-filled with revision 1 before each call. The texts are NUL-terminated
// when they are shorter than their fields.
struct GtiResetInfo
{
    std::uint32_t revision;
    char name[60];
    char description[252];
    // Bit 0 target halted, bit 1 target connected, bit 2 target disconnected, bit 3 all targets disconnected.
    std::uint32_t requirements;
};
static_assert(sizeof(GtiResetInfo) == 320 && offsetof(GtiResetInfo, name) == 4 &&
              offsetof(GtiResetInfo, description) == 64 && offsetof(GtiResetInfo, requirements) == 316);

// Filled by GTI_STAT_EX2: seven GTI_STAT_TYPE values.
struct GtiStatusEx
{
    std::uint32_t exe;
    std::uint32_t power;
    std::uint32_t reset;
    std::uint32_t secure;
    std::uint32_t connection;
    std::uint32_t error;
    std::uint32_t misc;
    std::uint8_t reserved[4];
};
static_assert(sizeof(GtiStatusEx) == 32 && offsetof(GtiStatusEx, misc) == 24);

// Given to GTI_RUN_EX, all zero.
struct GtiRunOptions
{
    std::uint8_t first[8];
    std::uint8_t second[4];
};
static_assert(sizeof(GtiRunOptions) == 12);

// The parameter record of GTI_INIT_EX; it and what it points to live only for that call.
struct GtiInitRecord
{
    std::uint32_t kind;   // 11
    std::uint32_t length; // 128, the record's size
    std::uint8_t reserved1[16];
    const char* boardFile;
    std::uint8_t reserved2[16];
    const char* dummy; // "DUMMY"
    std::uint8_t reserved3[48];
    std::uint32_t propertyCount;
    std::uint32_t reserved4;
    const char* const* propertyNames;  // null when there are no properties
    const char* const* propertyValues; // null when there are no properties
};
static_assert(sizeof(GtiInitRecord) == 128 && offsetof(GtiInitRecord, boardFile) == 24 &&
              offsetof(GtiInitRecord, dummy) == 48 && offsetof(GtiInitRecord, propertyCount) == 104 &&
              offsetof(GtiInitRecord, propertyNames) == 112 && offsetof(GtiInitRecord, propertyValues) == 120);

// Prototypes of the entry points. Every one answers 0 for success unless its comment says otherwise.
namespace gti {

using InitEx = std::int32_t (*)(Zero, const char* coreName, std::int32_t apSelectNumber, const char* boardFile, Zero,
                                Zero, Zero, GtiInitRecord* record, Handle* handleSlot);
using HandleOnly = std::int32_t (*)(Handle handle);
using WithFlag = std::int32_t (*)(Handle handle, std::int32_t value);
// The seven values arrive by address; the second is the error code.
using GetErrorString = std::int32_t (*)(Handle handle, std::int32_t* value1, std::int32_t* code, std::int32_t* value3,
                                        std::int32_t* value4, std::int32_t* value5, std::int32_t* value6,
                                        std::int32_t* value7, char* shortText, std::int32_t shortTextLength,
                                        char* message, std::int32_t messageLength);
using Register = std::int32_t (*)(Handle handle, std::uint32_t registerId, std::uint32_t* value);
using MemoryBlock = std::int32_t (*)(Handle handle, std::uint32_t address, Zero, std::uint32_t count, Zero, Zero, Zero,
                                     std::int32_t access, std::uint32_t* values);
using MemoryWithStat = std::int32_t (*)(Handle handle, std::uint32_t address, Zero, std::uint32_t count, Zero, Zero,
                                        Zero, std::int32_t access, std::uint32_t* values, Zero, Zero);
using RunEx = std::int32_t (*)(Handle handle, std::int32_t runMode, GtiRunOptions* options);
using StatusEx = std::int32_t (*)(Handle handle, GtiStatusEx* status);
using SetErrorResponse = std::int32_t (*)(Handle handle, Zero, std::int32_t code);
using ResetInfo = std::int32_t (*)(Handle handle, std::uint32_t index, GtiResetInfo* info);
using Breakpoint = std::int32_t (*)(Handle handle, std::uint32_t address, std::int32_t kind, std::int32_t count);

} // namespace gti

// The 27 entry points in the order they are looked up: X(symbol, prototype, required).
#define TVX_GTI_ENTRY_POINTS(X)                                                                                       \
    X(GTI_INIT_EX, InitEx, true)                                                                                      \
    X(GTI_QUIT, HandleOnly, false)                                                                                    \
    X(GTI_CONNECT, WithFlag, false)                                                                                   \
    X(GTI_CONNECT2, WithFlag, false)                                                                                  \
    X(GTI_DISCONNECT, HandleOnly, false)                                                                              \
    X(GTI_GETERRSTR_EX3, GetErrorString, true)                                                                        \
    X(GTI_READREG, Register, false)                                                                                   \
    X(GTI_WRITEREG, Register, false)                                                                                  \
    X(GTI_READMEM_BLK, MemoryBlock, false)                                                                            \
    X(GTI_READMEM_WITH_STAT, MemoryWithStat, false)                                                                   \
    X(GTI_WRITEMEM_BLK, MemoryBlock, false)                                                                           \
    X(GTI_WRITEMEM_WITH_STAT, MemoryWithStat, false)                                                                  \
    X(GTI_RUN, WithFlag, false)                                                                                       \
    X(GTI_RUN_EX, RunEx, false)                                                                                       \
    X(GTI_STEP, WithFlag, false)                                                                                      \
    X(GTI_HALT, WithFlag, false)                                                                                      \
    X(GTI_STAT, HandleOnly, true) /* answers the status value itself */                                               \
    X(GTI_STAT_EX2, StatusEx, false)                                                                                  \
    X(GTI_RESET, WithFlag, false)                                                                                     \
    X(GTI_RESET_EX, WithFlag, false)                                                                                  \
    X(GTI_SETERRRESPONSE, SetErrorResponse, false)                                                                    \
    X(GTI_GET_NUM_RESETS, HandleOnly, false) /* answers the number of reset types */                                 \
    X(GTI_GET_RESET_INFO, ResetInfo, false)                                                                           \
    X(GTI_BLOCK_RESET, WithFlag, false)                                                                               \
    X(GTI_SETBP, Breakpoint, false)                                                                                   \
    X(GTI_CLEARBP, Breakpoint, false)                                                                                 \
    X(GTI_NUM_HBP_TYPES, HandleOnly, false) /* answers the number of hardware breakpoint types */

// The bound entry points (null where the driver lacks one), then the driver instance.
struct GtiFunctionTable
{
#define TVX_GTI_SLOT(symbol, prototype, required) gti::prototype symbol = nullptr;
    TVX_GTI_ENTRY_POINTS(TVX_GTI_SLOT)
#undef TVX_GTI_SLOT
    gti::Handle handle = nullptr;
};

// Numeric values the plug-in itself passes or compares.
namespace gti {

// GTI_INIT_EX's answer when the probe's firmware must be updated first (short text "Update"); also the
// response code that lets the driver update it.
constexpr std::int32_t kFirmwareUpdateRequired = -1040;
constexpr std::int32_t kInitRecordKind = 11;
constexpr std::int32_t kBreakpointKindHardware = 255;

// A text the driver wrote into a fixed field: it ends at the first zero, or at the field's end when the
// driver filled the field whole.
inline std::string fieldText(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

} // namespace gti
