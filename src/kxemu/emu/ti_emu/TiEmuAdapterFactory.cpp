// The exports of libKxTiEmu: those of every emulator adapter plug-in, and the status callback through which
// the host hears of long driver operations (a probe firmware update).
#include "kxemu/emu/plugin/EmuPluginExports.h"
#include "kxemu/emu/ti_emu/GtiWrapper.h"
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

TVX_EMU_PLUGIN(TiEmuAdapter);

TVX_EXPORT bool registerStatusCallback(EmuAdapterWrapper::StatusCallback callback, void* context)
{
    GtiWrapper::setStatusCallback(callback, context);
    return true;
}

static_assert(std::is_same_v<decltype(&registerStatusCallback), EmuAdapterWrapper::RegisterStatusCallback>);
static_assert(std::is_same_v<EmuAdapterWrapper::StatusCallback, GtiWrapper::StatusCallback>);
