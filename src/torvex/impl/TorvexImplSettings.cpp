// Engine settings through the engine interface.
#include "torvex/impl/TorvexImpl.h"

#include "torvex/impl/EngineSettings.h"

#include <boost/format.hpp>

int32_t TorvexImpl::getSetting(const std::string& name, std::string& value)
{
    const auto text = settings->lookup(name);
    if (!text)
        return fail("Setting does not exist.");
    value = *text;
    return 0;
}

int32_t TorvexImpl::setSetting(const std::string& name, const std::string& value)
{
    if (name == "uuid")
        return fail("This setting cannot be modified.");
    if (!settings->lookup(name))
        return fail("Setting does not exist.");
    // A line break would add keys to the file (a provider library, say) that later readers trust.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return fail("A setting value cannot hold line breaks or NUL characters.");

    settings->put(name, value);
    const bool saved = settings->save();
    if (name == "ccs-base-path" || name == "xds110-auto-update")
        applyEmulationSettings();
    if (!saved)
        return fail((boost::format("The setting is in effect for this session, but the settings file %1% could not be written.")
            % settings->path()).str());
    return 0;
}
