// The exports of libKxSimEmu: those of every emulator adapter plug-in; it takes no status callback.
#include "kxemu/emu/plugin/EmuPluginExports.h"
#include "kxemu/emu/sim_emu/SimEmuAdapter.h"

TVX_EMU_PLUGIN(SimEmuAdapter);
