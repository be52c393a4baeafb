// A provider whose initialisation fails with a device error.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

namespace {

ck_rv_t failingInitialize(void*)
{
    return CKR_DEVICE_ERROR;
}

ck_function_list functions()
{
    ck_function_list list{};
    list.version = {2, 40};
    list.C_Initialize = failingInitialize;
    return list;
}

ck_function_list kFunctions = functions();

} // namespace

extern "C" __attribute__((visibility("default"))) ck_rv_t C_GetFunctionList(ck_function_list** list)
{
    *list = &kFunctions;
    return CKR_OK;
}
