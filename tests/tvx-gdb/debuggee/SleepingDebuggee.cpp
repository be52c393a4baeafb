// A process for gdbserver to debug, linked at a fixed address below 4 GiB: the client's requests carry
// 32-bit addresses, and a position-independent program lands far above that.
#include <unistd.h>

int main()
{
    ::sleep(60);
    return 0;
}
