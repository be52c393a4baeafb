/* The process that GNU gdbserver serves in the GDB read benchmark: it loads the benchmark's data file into
 * memory, writes where that memory starts into the address file, and stops on a trap for the debugger.
 *   bench_gdb_debuggee <data file> <address file>
 */
#include <signal.h>
#include <stdio.h>

static unsigned char data[4 << 20];

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    FILE* in = fopen(argv[1], "rb");
    if (!in)
        return 1;
    const size_t loaded = fread(data, 1, sizeof data, in);
    fclose(in);
    FILE* out = fopen(argv[2], "w");
    if (!out || loaded == 0)
        return 1;
    fprintf(out, "%p %zu\n", (void*)data, loaded);
    fclose(out);
    for (;;)
        raise(SIGTRAP);
}
