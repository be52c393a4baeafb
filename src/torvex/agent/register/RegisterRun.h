#pragma once

#include "torvex/agent/AgentOptions.h"
#include "torvex/agent/register/TorvexAgentConfigurator.h"

#include <ostream>

// Runs `tvx-agent register` for the installation `settings` describes: results and advice on `out`, error
// texts on `err`. Returns the exit status: 0 on success (also when no host was found), 1 when an operation
// failed, 2 for an unknown host id or a misused --dir. The program's `agent::runRegister` runs it for the
// running executable on the reserved standard output.
int runRegisterCommand(const agent::RegisterOptions& options, const RegisterSettings& settings, std::ostream& out,
    std::ostream& err);
