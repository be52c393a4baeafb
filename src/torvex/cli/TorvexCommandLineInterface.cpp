/*
 * Runs one command between enabling and disabling the engine, and keeps the reason and exit status
 * when it fails. Control goes from execute through dispatch to one command method. The load, get,
 * set, extract and payload methods are members of this object, while the authoring commands report
 * in state records of their own, from which dispatch copies the message and status on failure.
 */
#include "torvex/cli/TorvexCommandLineInterface.h"

#include "torvex/cli/DaredKpCommand.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/ToolOutput.h"
#include "torvex/host/EngineLibrary.h"
#include "torvex/host/ProgressLines.h"
#include "torvex/impl/Torvex.h"

namespace cli {

namespace po = boost::program_options;

namespace {

// Disables the engine when the command ends, also through an exception.
class EngineSession
{
public:
    explicit EngineSession(Torvex& engine) : mEngine(engine) {}
    ~EngineSession() { mEngine.disable(); }
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

private:
    Torvex& mEngine;
};

} // namespace

TorvexCommandLineInterface::TorvexCommandLineInterface()
{
    initCliStateRecord(mRazState);
}

TorvexCommandLineInterface::~TorvexCommandLineInterface()
{
    // The watcher must be done before the members it uses are destroyed, and a std::thread still
    // joinable at destruction would end the process.
    stopWatcher();
}

// The constant false lets a caller record the failure and leave in one return statement.
bool TorvexCommandLineInterface::fail(std::string message, int32_t status)
{
    mMessage = std::move(message);
    mStatus = status;
    return false;
}

bool TorvexCommandLineInterface::execute(Torvex& engine, const po::variables_map& options)
{
    // Starts out as a failure, and nothing in execute or dispatch sets it to 0 on success, so read
    // the status only after a false result.
    mStatus = 1;
    mMessage.clear();
    if (!options.count("command"))
        return fail("Command not defined.", 2);
    const std::string command = options["command"].as<std::string>();

    std::string failure;
    // Returning here comes before the session object exists, so its disable call does not run for
    // an engine that failed to start.
    if (!host::enableFlasher(engine, failure))
        return fail(failure, 1);

    // The inner block ends the session, and so disables the engine, before the closing line below
    // is printed.
    bool succeeded = false;
    {
        EngineSession session(engine);
        succeeded = dispatch(command, engine, options);
    }
    if (succeeded)
        return true;

    // Progress readers expect one closing line. It is added here only if no final feedback was
    // seen, for example when the run failed early.
    if (command == "load" && optionSwitch(options, "print-progress") && !mFinalFeedbackSeen)
        toolOutput() << host::formatFinalFailureLine(mMessage) << std::flush;
    return false;
}

bool TorvexCommandLineInterface::dispatch(const std::string& command, Torvex& engine, const po::variables_map& options)
{
    // Generic because the state records differ in type. The state comes by reference and the
    // command runs while the arguments are evaluated, so the body sees the message the command
    // left.
    const auto authoring = [this](const auto& state, bool succeeded) {
        if (!succeeded)
        {
            mMessage = state.message;
            mStatus = state.exitStatus;
        }
        return succeeded;
    };

    if (command == "load")
        return runLoad(engine, options);
    if (command == "get")
        return runGet(engine, options);
    if (command == "set")
        return runSet(engine, options);
    if (command == "extract")
        return runExtract(engine, options);
    if (command == "payload")
        return runPayload(engine, options);
    if (command == "dared")
        return authoring(mRazState, runDared(mRazState, engine, options));
    if (command == "dared-kp")
        return authoring(mRazState, runDaredKp(mRazState, engine, options));
    if (command == "dared-cp")
        return authoring(mRazState, runDaredCp(mRazState, engine, options));
    if (command == "mkkeys")
        return authoring(mMkkeysState, runMkkeys(mMkkeysState, options));
    if (command == "mkkpcert")
        return authoring(mMkkpcertState, runMkkpcert(mMkkpcertState, engine, options));
    // Reached with the engine already enabled, since names are checked only here; the session in
    // execute still disables it.
    return fail("Unsupported command.", 2);
}

} // namespace cli
