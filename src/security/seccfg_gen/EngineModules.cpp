/*
 * Turns Base64 Lua sources compiled into the program as byte arrays into one list of named
 * modules, so the generator engine reads no script from disk. The list is built on the first call,
 * and later calls return the same object.
 */
#include "security/seccfg_gen/EngineModules.h"

#include "security/seccfg_gen/EngineModule_allocator.h"
#include "security/seccfg_gen/EngineModule_dev_boot.h"
#include "security/seccfg_gen/EngineModule_dev_flash.h"
#include "security/seccfg_gen/EngineModule_dev_flasher.h"
#include "security/seccfg_gen/EngineModule_dev_periph.h"
#include "security/seccfg_gen/EngineModule_dev_ram.h"
#include "security/seccfg_gen/EngineModule_dev_ssu.h"
#include "security/seccfg_gen/EngineModule_init.h"
#include "security/seccfg_gen/EngineModule_layout.h"
#include "security/seccfg_gen/EngineModule_pack.h"
#include "security/seccfg_gen/EngineModule_topology.h"

namespace {

// The template binds to an array of any length, while the separate size decides how many bytes are
// copied.
template <std::size_t N>
std::string text(const unsigned char (&bytes)[N], std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

} // namespace

const std::vector<EngineModule>& engineModules()
{
    // A function-local static is initialised once, even with concurrent first callers, and the
    // returned reference stays valid until program exit. LuaSeccfgGen requires "init" by name, so
    // that entry must remain.
    static const std::vector<EngineModule> modules = {
        {"layout", text(kEngineModule_layout, kEngineModule_layoutSize)},
        {"dev_ssu", text(kEngineModule_dev_ssu, kEngineModule_dev_ssuSize)},
        {"dev_ram", text(kEngineModule_dev_ram, kEngineModule_dev_ramSize)},
        {"dev_flash", text(kEngineModule_dev_flash, kEngineModule_dev_flashSize)},
        {"dev_boot", text(kEngineModule_dev_boot, kEngineModule_dev_bootSize)},
        {"dev_periph", text(kEngineModule_dev_periph, kEngineModule_dev_periphSize)},
        {"dev_flasher", text(kEngineModule_dev_flasher, kEngineModule_dev_flasherSize)},
        {"topology", text(kEngineModule_topology, kEngineModule_topologySize)},
        {"pack", text(kEngineModule_pack, kEngineModule_packSize)},
        {"allocator", text(kEngineModule_allocator, kEngineModule_allocatorSize)},
        {"init", text(kEngineModule_init, kEngineModule_initSize)},
    };
    return modules;
}
