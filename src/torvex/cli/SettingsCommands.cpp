// The get and set commands: names and values go to the engine unchanged; the engine owns the settings,
// their file and which of them may change.
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/ToolOutput.h"
#include "torvex/cli/TorvexCommandLineInterface.h"
#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>

namespace cli {

namespace po = boost::program_options;

bool TorvexCommandLineInterface::runGet(Torvex& engine, const po::variables_map& options)
{
    if (!options.count("setting-name"))
        return fail("Please specify setting name.", 2);
    const std::string name = optionText(options, "setting-name");
    std::string value;
    const int32_t result = engine.getSetting(name, value);
    if (result != 0)
        return fail(engine.getResultText(result), 1);
    toolOutput() << boost::format("%1% = %2%") % name % value << std::endl;
    return true;
}

bool TorvexCommandLineInterface::runSet(Torvex& engine, const po::variables_map& options)
{
    if (!options.count("setting-name") || !options.count("setting-value"))
        return fail("Please specify setting name and value.", 2);
    const int32_t result = engine.setSetting(optionText(options, "setting-name"), optionText(options, "setting-value"));
    if (result != 0)
        return fail(engine.getResultText(result), 1);
    return true;
}

} // namespace cli
