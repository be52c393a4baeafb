// The registration of this build: its options are parsed, and it answers that it is not there.
#include "torvex/agent/RegisterCommand.h"

#include <iostream>

namespace agent {

int runRegister(const RegisterOptions&)
{
    std::cerr << "The register command is not available in this build." << std::endl;
    return 1;
}

} // namespace agent
