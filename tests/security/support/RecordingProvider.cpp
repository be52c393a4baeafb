// SoftHSM2 behind a provider of its own path that records every object search: one line per
// C_FindObjectsInit ("find class=<c>/<size> type=<t>/<size>", the attribute values and their byte sizes)
// and per C_FindObjects ("max=<n>"), appended to the file that TVX_RECORDING_PROVIDER_LOG names.
// With TVX_RECORDING_PROVIDER_FAIL_SLOTS set, C_GetSlotList answers CKR_DEVICE_ERROR.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kForwarded = "/usr/lib/softhsm/libsofthsm2.so";

// The table handed to callers, who keep the pointer, so it needs static storage. It is a copy of
// SoftHSM2's table with three entries replaced.
ck_function_list gFunctions{};
// SoftHSM2's own table, which the replacements call through. While it is null, C_GetFunctionList
// loads the library.
ck_function_list* gForwarded = nullptr;
std::mutex gMutex;

// A format may use fewer than four numbers, since fprintf ignores surplus arguments. The file is
// opened and closed for each line, so a line is written out when the call returns, and the lock
// keeps lines from different threads apart.
void record(const char* format, unsigned long first, unsigned long second = 0, unsigned long third = 0,
            unsigned long fourth = 0)
{
    const char* path = std::getenv("TVX_RECORDING_PROVIDER_LOG");
    if (path == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (FILE* file = std::fopen(path, "a"))
    {
        std::fprintf(file, format, first, second, third, fourth);
        std::fclose(file);
    }
}

// The value and size of one attribute of a template; an absent one reads as 999/0.
void attributeOf(ck_attribute* pattern, unsigned long count, ck_attribute_type_t type, unsigned long& value,
                 unsigned long& size)
{
    // Zero would not do for an absent attribute, because 0 is a real value for both a class
    // (CKO_DATA) and a key type (CKK_RSA).
    value = 999;
    size = 0;
    for (unsigned long i = 0; i < count; ++i)
        if (pattern[i].type == type)
        {
            size = pattern[i].value_len;
            // The size is kept even when the value cannot be read as an unsigned long: a class
            // passed in 4 bytes on a 64-bit system logs as 999/4.
            if (size == sizeof(unsigned long) && pattern[i].value != nullptr)
                std::memcpy(&value, pattern[i].value, sizeof value);
        }
}

ck_rv_t findObjectsInit(ck_session_handle_t session, ck_attribute* pattern, unsigned long count)
{
    unsigned long keyClass = 0;
    unsigned long classSize = 0;
    unsigned long keyType = 0;
    unsigned long typeSize = 0;
    attributeOf(pattern, count, CKA_CLASS, keyClass, classSize);
    attributeOf(pattern, count, CKA_KEY_TYPE, keyType, typeSize);
    // Recorded before forwarding, so a search that SoftHSM2 rejects is logged too.
    record("find class=%lu/%lu type=%lu/%lu\n", keyClass, classSize, keyType, typeSize);
    return gForwarded->C_FindObjectsInit(session, pattern, count);
}

ck_rv_t findObjects(ck_session_handle_t session, ck_object_handle_t* objects, unsigned long maximum,
                    unsigned long* found)
{
    record("max=%lu\n", maximum);
    return gForwarded->C_FindObjects(session, objects, maximum, found);
}

ck_rv_t slotList(unsigned char present, ck_slot_id_t* slots, unsigned long* count)
{
    if (std::getenv("TVX_RECORDING_PROVIDER_FAIL_SLOTS") != nullptr)
        return CKR_DEVICE_ERROR;
    return gForwarded->C_GetSlotList(present, slots, count);
}

} // namespace

extern "C" __attribute__((visibility("default"))) ck_rv_t C_GetFunctionList(ck_function_list** list)
{
    if (gForwarded == nullptr)
    {
        // RTLD_LOCAL keeps the library's C_GetFunctionList out of the global scope, where it would
        // share a name with the one here. The handle stays open because the copied table points
        // into the library.
        void* library = ::dlopen(kForwarded, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return CKR_GENERAL_ERROR;
        auto* getList = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(::dlsym(library, "C_GetFunctionList"));
        if (getList == nullptr || getList(&gForwarded) != CKR_OK)
            return CKR_GENERAL_ERROR;
        // The copy comes first, or it would overwrite the replacements. Calls not replaced go
        // straight to SoftHSM2.
        gFunctions = *gForwarded;
        gFunctions.C_FindObjectsInit = findObjectsInit;
        gFunctions.C_FindObjects = findObjects;
        gFunctions.C_GetSlotList = slotList;
    }
    *list = &gFunctions;
    return CKR_OK;
}
