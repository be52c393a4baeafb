#pragma once

#include <cstdint>

// A device behind the stand-in GTI driver, which a test attaches in its own process: the memory and the
// runs of every core that the driver initialises under `coreName` are the device's from then on. The driver
// exports GTI_STAND_IN_ATTACH_DEVICE(const GtiStandInDevice*) (null detaches); the pointed-to record must
// stay alive while it is attached. Each call returns true when the device took it.
struct GtiStandInDevice
{
    const char* coreName;
    void* context;
    bool (*read)(void* context, std::uint32_t address, std::uint32_t* values, std::uint32_t count);
    bool (*write)(void* context, std::uint32_t address, const std::uint32_t* values, std::uint32_t count);
    void (*ran)(void* context);
};

using GtiStandInAttach = void (*)(const GtiStandInDevice*);
