#include "loaders/loader/LoaderEngine.h"

bool LoaderEngine::setUpLoaders(const LoaderStageList& stages, const std::string&, int, const std::string& document)
{
    LoaderEngineConfig config;
    if (!config.parse(stages, document))
    {
        errorText = config.error;
        if (config.portOptionsAtFault)
            errorClass = 3;
        return false;
    }
    // Making the loaders and choosing the port and protocols for them is not part of this engine yet.
    errorText = "Port set-up for '" + config.comIf + "' is not available.";
    return false;
}
