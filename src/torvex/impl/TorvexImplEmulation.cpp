// The engine's side of emulator access: the TI emulation settings, the probe status callback and the
// target scripts' module directories.
#include "torvex/impl/TorvexImpl.h"

#include "emu/EmuAdapterFactory.h"
#include "emu/EmuScript.h"
#include "torvex/impl/EngineSettings.h"
#include "utils/HomeDirectory.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

void TorvexImpl::applyEmulationSettings()
{
    // Starts from false, so a base path that was cleared or no longer names a directory switches
    // JTAG off when setSetting applies the settings again.
    jtagAvailable = false;
    const std::string basePath = settings->get("ccs-base-path", "");
    if (!basePath.empty())
    {
        boost::system::error_code error;
        // The overload with an error code returns false for a path that cannot be queried, where
        // the other one would throw.
        if (fs::is_directory(basePath, error))
        {
            if (EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "root_dir", basePath))
                jtagAvailable = true;
            // Lower-cased first, so "ON" and "on" reach the adapter as the same value; an unset
            // setting counts as "on".
            EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "xds110-auto-update",
                boost::algorithm::to_lower_copy(settings->get("xds110-auto-update", "on")));
            EmuAdapterFactory::registerStatusCallback(EmuAdapterFactory::TiEmu, &TorvexImpl::onEmulatorStatus, this);
        }
        const auto home = findHomeDirectory();
        // This depends only on a non-empty base path and a known home directory, so it is set even
        // when the base path is not a directory.
        if (home && !home->empty())
            EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "config_dir", (*home / "tvx" / "emu").string());
    }
}

void TorvexImpl::setTargetScriptDirectories(const std::string& libraryDirectory)
{
    EmuScript::setLuaDirs(fs::path(), fs::path(libraryDirectory));
}
