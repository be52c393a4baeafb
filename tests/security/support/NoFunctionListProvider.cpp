// A shared library that is no PKCS#11 provider: it lacks C_GetFunctionList.
extern "C" __attribute__((visibility("default"))) int torvexNotAProvider()
{
    return 0;
}
