// Test-only module: merely loading it creates the file named by TVX_ESCAPE_MARKER, so a sandbox escape that
// reaches the dynamic loader leaves a trace.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leaveMarker()
{
    if (const char* marker = std::getenv("TVX_ESCAPE_MARKER"))
    {
        if (FILE* file = std::fopen(marker, "w"))
            std::fclose(file);
    }
}

extern "C" __attribute__((visibility("default"))) int luaopen_libKxEngineEscapeProbe(void*)
{
    return 0;
}
