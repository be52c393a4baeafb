#pragma once

#include <string>

// What the engine states for the reflash guard after a generation; a generation resets it to these values
// and only a result that carries guards changes them.
struct ReflashGuards
{
    bool recovery_safe = true;
    bool allow_no_reflash = false;
    bool custom_bootloader = false;
    bool perspective = false;
    int ssu_mode = 0;
    std::string route;
};
