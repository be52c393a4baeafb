/*
 * Turns the kind that the special-file check reports for a path into a refusal text, or gives an
 * empty string when it reports none.
 */
#include "torvex/agent/FileArgument.h"

#include "utils/SafeFile.h"

#include <boost/format.hpp>

namespace agent {

std::string fileArgumentRefusal(const char* argument, const std::string& path, const std::string& hint)
{
    const char* kind = safefile::specialFileKind(path);
    if (!kind)
        return std::string();
    return (boost::format("'%1%' names a %2%, not a regular file: %3%. %4%") % argument % kind % path % hint).str();
}

} // namespace agent
