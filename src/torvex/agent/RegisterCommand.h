#pragma once

#include "torvex/agent/AgentOptions.h"

namespace agent {

// `tvx-agent register`: enters the agent into the assistant hosts' configuration files and prints its own
// output; the exit status is 0, 1 or 2.
int runRegister(const RegisterOptions& options);

} // namespace agent
