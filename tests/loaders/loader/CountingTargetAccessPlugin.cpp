// A test target-access module that counts its loads, instances and destroys, keeps the last parameter
// text it was given, and refuses parameters that hold "refuse".
#include "target_access/TargetAccess.h"
#include "utils/Export.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

std::atomic<int> gLoads{0};
std::atomic<int> gCreates{0};
std::atomic<int> gDestroys{0};
std::mutex gLastInitMutex;
std::string gLastInit;

// The dynamic linker runs this function when it maps the shared object; opening an object that is
// still mapped does not run it again. gLoads is constant-initialized, so it already holds 0 here
// whatever order other initializers take.
__attribute__((constructor)) void countLoad()
{
    ++gLoads;
}

class CountingTargetAccess final : public TargetAccess
{
public:
    bool init(const char* json) override
    {
        {
            std::lock_guard<std::mutex> lock(gLastInitMutex);
            // The text is stored before the verdict below, so testLastInit() also returns
            // parameters that were refused. json must not be null.
            gLastInit = json;
        }
        return std::strstr(json, "refuse") == nullptr;
    }
    bool supportsChallenge() override { return false; }
    bool getChallengeResponse(const unsigned char*, unsigned int, unsigned int, unsigned char*, unsigned int*) override
    {
        return false;
    }
    void destroy() override
    {
        // Counted while the object still exists; the delete that follows needs a heap instance
        // such as create() returns.
        ++gDestroys;
        delete this;
    }
};

} // namespace

TVX_EXPORT TargetAccess* create()
{
    ++gCreates;
    return new CountingTargetAccess();
}

TVX_EXPORT std::int32_t getVersion()
{
    return kTargetAccessInterfaceVersion;
}

TVX_EXPORT int testLoads()
{
    return gLoads;
}

TVX_EXPORT int testCreates()
{
    return gCreates;
}

TVX_EXPORT int testDestroys()
{
    return gDestroys;
}

TVX_EXPORT void testLastInit(std::string* text)
{
    std::lock_guard<std::mutex> lock(gLastInitMutex);
    *text = gLastInit;
}
