// Configurations: listing them as targets and options, selecting one, and asking about the selected one.
#include "torvex/impl/TorvexImpl.h"

#include "torvex/impl/FeedbackRecords.h"
#include "torvex/impl/JsonString.h"

namespace {

// "target_option" splits at its first underscore; a name without one is its own target and option.
std::pair<std::string, std::string> splitConfigurationName(const std::string& name)
{
    // Only the first underscore counts, so the option may hold underscores itself: "a_b_c" gives
    // target "a" and option "b_c". Joining the two parts with an underscore, as setComInterface
    // does, gives such a name back.
    const auto underscore = name.find('_');
    if (underscore == std::string::npos)
        return {name, name};
    return {name.substr(0, underscore), name.substr(underscore + 1)};
}

} // namespace

// "jtag" is listed only while applyEmulationSettings has found usable TI support; "serial" and
// "can" need no such check.
std::list<std::string> TorvexImpl::listedInterfaces() const
{
    std::list<std::string> interfaces{"serial", "can"};
    if (jtagAvailable)
        interfaces.push_back("jtag");
    return interfaces;
}

int32_t TorvexImpl::defineTargets(const std::string& functionName, const std::map<std::string, std::string>& arguments)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    if (!configurator.defineTargets(functionName, arguments))
        return fail(configurator.mLastError);
    return 0;
}

// The names come from one of two sources. With action set 0 and a package selected they are the
// configurator's own configuration names; otherwise they are the keys of the interface map,
// filtered by interface. Either way each name is split and grouped by target.
int32_t TorvexImpl::getConfigurations(std::map<std::string, std::vector<std::string>>& configurations)
{
    configurations.clear();
    std::vector<std::string> names;
    if (actionSet == 0 && configurator.isPackageSelected())
        configurator.getConfigNames(names, false);
    else
    {
        std::map<std::string, std::string> interfaces;
        // Action set 1 asks for "jtag" alone, whether or not jtagAvailable is set; the other cases
        // follow listedInterfaces.
        configurator.getConfigComInterfaces(actionSet == 1 ? std::list<std::string>{"jtag"} : listedInterfaces(),
            interfaces, false);
        for (const auto& entry : interfaces)
            names.push_back(entry.first);
    }
    for (const auto& name : names)
    {
        auto [target, option] = splitConfigurationName(name);
        // The first option of a target creates its entry, and options keep the order of the names:
        // "x_1" and "x_2" become x with the options 1 and 2.
        configurations[target].push_back(option);
    }
    // An empty result counts as a failure here, while getConfigurationTargets reports it as an
    // empty document and returns 0.
    if (configurations.empty())
        return fail("No configurations exist.");
    return 0;
}

// Builds one JSON document from the interface map. Unlike getConfigurations it looks at neither
// the action set nor a selected package, so the result depends only on the interfaces listed at
// the moment.
int32_t TorvexImpl::getConfigurationTargets(std::string& json)
{
    std::map<std::string, std::string> interfaces;
    configurator.getConfigComInterfaces(listedInterfaces(), interfaces, false);

    struct Option
    {
        std::string option;
        std::string comInterface;
        std::string targetId;
    };
    std::map<std::string, std::vector<Option>> targets;
    for (const auto& [name, comInterface] : interfaces)
    {
        auto [target, option] = splitConfigurationName(name);
        // The unsplit name travels along as the target id, so a reader of the document need not
        // rebuild it from target and option.
        targets[target].push_back({option, comInterface, name});
    }

    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("targets");
    writer.StartArray();
    for (const auto& [target, options] : targets)
    {
        writer.StartObject();
        writer.Key("name");
        writeJsonString(writer, target);
        writer.Key("options");
        writer.StartArray();
        for (const auto& option : options)
        {
            writer.StartObject();
            writer.Key("option");
            writeJsonString(writer, option.option);
            writer.Key("interface");
            writeJsonString(writer, option.comInterface);
            writer.Key("targetId");
            writeJsonString(writer, option.targetId);
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("count");
    // This counts configurations, not targets: "x_1", "x_2" and "y_1" give two entries in
    // "targets" and a count of 3.
    writer.Uint64(interfaces.size());
    writer.EndObject();
    json.assign(text.GetString(), text.GetSize());
    return 0;
}

int32_t TorvexImpl::getDomainAddressRange(const std::string& chip, const std::string& cpu, uint32_t& start,
    uint32_t& length)
{
    if (!configurator.getDomainAddressRange(chip, cpu, start, length))
        return fail(configurator.mLastError);
    return 0;
}

int32_t TorvexImpl::setComInterface(const std::string& target, const std::string& option)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    const std::string name = target + "_" + option;
    if (!configurator.activate(name))
    {
        // Without a port nothing that needs one stays enabled; the states say so at once.
        port.clear();
        // Copied before the states are recomputed, so the caller gets the reason for this failed
        // activation even if the recomputation touches the configurator's error text.
        const std::string reason = configurator.mLastError;
        recomputeActionStates();
        return fail(reason);
    }
    // Stored only once the activation has succeeded, because loadAndExtend later hands this name
    // to the builder together with the active configuration's recipe.
    configurationName = name;
    // Only mode 0 is told the interface by a record, and it goes out before the action states are
    // recomputed.
    if (mode == 0)
    {
        std::string comInterface;
        configurator.getComInterface(comInterface);
        deliverToHost(recordList("com_interface", comInterface));
    }
    recomputeActionStates();
    return 0;
}

int32_t TorvexImpl::getInterfaceType(int32_t& type)
{
    if (!configurator.isActivated())
        return fail("No active configuration exists.");
    std::string comInterface;
    configurator.getComInterface(comInterface);
    // Serial gives 0 and CAN gives 2; every other interface text, "jtag" included, falls through
    // to 1. Without an active configuration the type is left as the caller passed it.
    type = comInterface == "serial" ? 0 : comInterface == "can" ? 2 : 1;
    return 0;
}
