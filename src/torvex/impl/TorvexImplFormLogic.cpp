// Form logic of the active configuration.
#include "torvex/impl/TorvexImpl.h"

// Fetches the form texts and loads the configuration's script into the runner. This has to come
// before runFormLogicFunction, which returns -5 while no script is loaded.
int32_t TorvexImpl::getFormLogicScript(std::string& form, std::string& fields, std::string& values)
{
    if (!configurator.isActivated())
        return fail("No active configuration exists.");
    std::string script;
    // Set beforehand, so both are valid JSON objects even if the configuration supplies nothing
    // for them.
    form = "{}";
    fields = "{}";
    configurator.getConfigForm(fields, form, script, values);
    if (script.empty())
        script = FormLogicRunner::kDefaultScript64;
    if (!formLogic->loadScript(script))
        return fail("Invalid form logic script.");
    return 0;
}

int32_t TorvexImpl::runFormLogicFunction(const std::string&, const std::string& input, std::string& output)
{
    if (!formLogic->isLoaded())
        return -5;
    output = formLogic->run(input);
    // An empty answer is taken as a script failure, so a working script has to return some text.
    // The function name passed in plays no part.
    if (output.empty())
        return fail("Broken form logic.");
    return 0;
}
