#pragma once

#include "target_access/TargetAccess.h"
#include "utils/Export.h"

#include <cstdint>

// The two exports of a target-access plug-in, written once in its plug-in source file:
//   TVX_TARGET_ACCESS_PLUGIN(DirectTargetAccess)
#define TVX_TARGET_ACCESS_PLUGIN(AccessClass)                                                                  \
    TVX_EXPORT TargetAccess* create()                                                                          \
    {                                                                                                          \
        return new AccessClass();                                                                              \
    }                                                                                                          \
    TVX_EXPORT std::int32_t getVersion()                                                                       \
    {                                                                                                          \
        return kTargetAccessInterfaceVersion;                                                                  \
    }
