#pragma once

#include "torvex/host/GdbExitStatus.h"
#include "torvex/host/ToolVersion.h"

#include <boost/program_options/options_description.hpp>

#include <optional>
#include <string>

namespace gdbserver
{

using enum gdbexit::ExitStatus;

inline constexpr const char* kVersion = host::kToolVersion;

// The status of a failed preparation, by its failure class.
int exitStatusForFailure(int errorKind);

// The help text, visible options included.
std::string helpText(const boost::program_options::options_description& visible);

struct ReadyRecord
{
    unsigned int port = 0;
    std::string target;
    std::string emuPort;
    bool nonIntrusive = false;
    std::optional<int> core;
    unsigned int lauSize = 1;
};
// One line of compact JSON, without its line break.
std::string readyRecordText(const ReadyRecord& record);

} // namespace gdbserver
