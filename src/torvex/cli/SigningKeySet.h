#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>

namespace cli {

// The keyset's key set that --keyrev names: absent, "secondary" or "1" the Secondary set, "backup" or "2"
// the Backup set (exact words); any other value is a usage error.
bool signingKeySet(RazCommandState& state, const boost::program_options::variables_map& options, int& keySet);

} // namespace cli
