// A library planted where a hostile module name would lead: once loaded, it leaves a marker file at the
// path in TVX_PLANTED_MARKER.
#include "target_access/TargetAccess.h"
#include "utils/Export.h"

#include <cstdio>
#include <cstdlib>

namespace
{

__attribute__((constructor)) void leaveMarker()
{
    if (const char* marker = std::getenv("TVX_PLANTED_MARKER"))
        if (std::FILE* file = std::fopen(marker, "w"))
            std::fclose(file);
}

} // namespace

TVX_EXPORT TargetAccess* create()
{
    return nullptr;
}
