// The action catalogue: the two action sets, their enabled states and the records that report them.
#include "torvex/impl/TorvexImpl.h"

#include "image/Logging.h"
#include "torvex/impl/FeedbackRecords.h"

#include <boost/make_shared.hpp>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <iostream>

namespace {

// A constant template for one action. buildActionSet copies it into a fresh ActionRecord, so state
// changes never reach the table and the next activation starts from these values again. An action
// that is not listed still has a record and an enabled state, but stays out of the catalogue.
struct ActionRow
{
    const char* name;
    const char* label;
    const char* widget;
    const char* feedback;
    bool enabled;
    bool listed;
};

// Row order is the catalogue's order. select_file alone starts enabled, and recomputeActionStates
// has no rule for it, so it stays so.
const ActionRow kProgrammingSet[] = {
    {"program", "Program", "", R"({"type":"prog_feedback","height":400,"width":300})", false, true},
    {"activate_bootloader", "Activate Bootloader", "",
        R"({"type":"activate_bootloader_feedback","height":100,"width":300})", false, true},
    {"firmware_info", "Firmware info", "tools", R"({"type":"info_feedback","height":100,"width":300})", false, true},
    {"select_file", "", "", "", true, false},
    {"save_as_raz", "", "", "", false, false},
    {"configure", "", "", "", false, false},
    {"select_port", "", "", "", false, false},
};

const ActionRow kGdbServerSet[] = {
    {"start_server", "Start Server", "", R"({"type":"activate_bootloader_feedback","height":400,"width":300})", false,
        true},
    {"select_port", "", "", "", false, false},
};

std::string enableRecord(const ActionRecord& record)
{
    return recordList(record.enabled ? "action_enabled" : "action_disabled", record.name);
}

} // namespace

// Only adds, so activate empties both containers first; otherwise listedActions would name actions
// twice or keep those of the other set. A set other than 0 gets the GDB-server rows, which is why
// activate refuses unknown numbers before calling this.
void TorvexImpl::buildActionSet(int32_t set)
{
    // Generic because the two tables are arrays of different lengths, and the range loop needs the
    // length in the type.
    auto build = [this](const auto& rows) {
        for (const ActionRow& row : rows)
        {
            auto record = boost::make_shared<ActionRecord>();
            record->name = row.name;
            record->label = row.label;
            record->widget = row.widget;
            record->feedback = row.feedback;
            record->enabled = row.enabled;
            actions[record->name] = record;
            if (row.listed)
                listedActions.push_back(record->name);
        }
    };
    if (set == 0)
        build(kProgrammingSet);
    else
        build(kGdbServerSet);
}

// Clears the old state before it checks `set`: a call that returns -4 still leaves the engine
// without actions, port or active configuration.
int32_t TorvexImpl::activate(int32_t set, std::string& catalogue)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    cancelFileWatch();
    actions.clear();
    listedActions.clear();
    currentAction.clear();
    port.clear();
    configurator.disactivate();
    configurationName.clear();
    if (set != 0 && set != 1)
        return -4;

    buildActionSet(set);
    if (set == 1)
        configurator.setBinaryFile("dummy.out", std::string());

    if (mode == 0)
    {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        writer.StartArray();
        for (const auto& name : listedActions)
        {
            const ActionRecord& record = *actions.at(name);
            writer.StartObject();
            writer.Key("name");
            writer.String(record.name.c_str());
            writer.Key("label");
            writer.String(record.label.c_str());
            if (!record.widget.empty())
            {
                writer.Key("widget");
                writer.String(record.widget.c_str());
            }
            writer.EndObject();
        }
        writer.EndArray();
        catalogue.assign(text.GetString(), text.GetSize());
        // Reports the starting state of unlisted actions too, in name order. The host needs this
        // baseline, since recomputeActionStates later sends only changes. The records are posted
        // to the engine thread, so no callback runs inside this call.
        for (const auto& [name, record] : actions)
            deliverToHost(enableRecord(*record));
    }
    actionSet = set;
    return 0;
}

// Derives the states from the active configuration, the port and its interface. Call it with
// stateMutex held, as setPort and reset do, after any change to these. With an active "jtag"
// configuration and a port set, "program" is enabled and "activate_bootloader" is not; without a
// port both are disabled while "save_as_raz" stays enabled.
void TorvexImpl::recomputeActionStates()
{
    const bool active = configurator.isActivated();
    const bool hasPort = !port.empty();
    std::string comInterface;
    if (active)
        configurator.getComInterface(comInterface);

    for (auto& [name, record] : actions)
    {
        // Begins with the present state, so an action without a rule keeps it.
        bool enabled = record->enabled;
        if (actionSet == 0)
        {
            if (name == "program")
                enabled = active && hasPort;
            else if (name == "activate_bootloader")
                enabled = active && hasPort && (comInterface == "can" || comInterface == "serial");
            else if (name == "firmware_info" || name == "configure" || name == "select_port" || name == "save_as_raz")
                enabled = active;
        }
        else if (actionSet == 1)
        {
            if (name == "start_server")
                enabled = active && hasPort;
            else if (name == "select_port")
                enabled = active;
        }
        if (enabled == record->enabled)
            continue;
        // Stored in every mode, though only mode 0 sends a record, so isActionEnabled answers
        // correctly for tools as well.
        record->enabled = enabled;
        if (mode == 0)
            deliverToHost(enableRecord(*record));
    }
}

// The text is not checked here. An empty one counts as no port and disables "program" or
// "start_server" again.
void TorvexImpl::setPort(const std::string& newPort)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    port = newPort;
    recomputeActionStates();
}

// Unlike activate, this keeps the port and the action set: once another configuration is active,
// "program" can be enabled without a new setPort.
void TorvexImpl::reset()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    cancelFileWatch();
    imagePath.clear();
    passphrase.clear();
    configurator.disactivate();
    configurationName.clear();
    recomputeActionStates();
}

// A name outside the active set counts as disabled rather than as an error.
bool TorvexImpl::isActionEnabled(const std::string& action)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    const auto found = actions.find(action);
    const bool enabled = found != actions.end() && found->second->enabled;
    Logging() << "Action '" << action << (enabled ? "' reported as enabled." : "' reported as disabled.");
    return enabled;
}

// `context` must be the TorvexImpl itself, as it is cast back unchecked. stateMutex is not taken
// here, so a status can get through while another thread holds it.
void TorvexImpl::onEmulatorStatus(const char* text, int flag, void* context)
{
    auto* engine = static_cast<TorvexImpl*>(context);
    // A std::string must not be built from a null pointer, so null becomes an empty status.
    const std::string status = text ? text : "";
    if (engine->mode != 0)
    {
        std::cout << status << std::endl;
        return;
    }
    engine->deliverToHost(recordList({{"prepare_feedback", status}, {"prepare_uncancellable", flag != 0 ? "true" : "false"}}));
}
