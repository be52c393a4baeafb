// Loading the GTI libraries and binding the entry points.
#include "GtiWrapperFixture.h"

#include <boost/filesystem/operations.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>

namespace fs = boost::filesystem;

namespace {

// Answers whether the library is already in this process. RTLD_NOLOAD makes dlopen return a handle
// only for a resident library, so asking never loads it.
bool isLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the library
    // would stay resident after the wrapper lets go of it, and later checks would still find it.
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

TEST(GtiWrapperNames, DriverNamesBecomeLibraryFileNames)
{
    // The rule behind the pairs: a name that ends in ".so" is kept as it is, and any other is put
    // between "lib" and ".so". So "libtixds28x" gets a second "lib", and "tixds.so.1" is wrapped
    // whole because its ".so" is not at the end.
    const std::pair<const char*, const char*> cases[] = {
        {"tixds28x", "libtixds28x.so"},
        {"libtixds28x", "liblibtixds28x.so"},
        {"libtixds28x.so", "libtixds28x.so"},
        {"custom.so", "custom.so"},
        {"tixds.so.1", "libtixds.so.1.so"},
        {"", "lib.so"},
    };
    for (const auto& [given, expected] : cases)
    {
        // fixDriverName changes its argument in place, so each case works on its own copy.
        std::string name = given;
        GtiWrapper::fixDriverName(name);
        EXPECT_EQ(name, expected) << given;
    }
}

using GtiLoading = GtiWrapperFixture;

TEST_F(GtiLoading, OpensTheSupportLibraryThenTheDriverFromTheDriversDirectory)
{
    const std::string drivers = tree.driversDir();
    // Shows that no earlier test in this process left the library behind; otherwise the check
    // after loading would prove nothing.
    EXPECT_FALSE(isLoaded(drivers + "/libprsc.so"));
    auto wrapper = loaded();
    EXPECT_TRUE(isLoaded(drivers + "/libprsc.so"));
    EXPECT_TRUE(isLoaded(drivers + "/libtixds560c28x.so"));
    // Loaded but not initialised.
    EXPECT_FALSE(wrapper->isReady());
    EXPECT_EQ(wrapper->lastError(), "The emulation driver is not initialized.");
}

// Each case builds its own tree of libraries, lets loadDriver fail and compares the start of
// lastError and the loader's part of it. The expected texts are written with the fixture's path
// and moved to the case's own path before the comparison.
TEST_F(GtiLoading, FailuresNameThePathAndTheLoadersReason)
{
    const std::string drivers = tree.driversDir();
    struct Case
    {
        const char* name;
        bool withSupport;
        // Null puts no driver into the tree, so that only the support library can be opened.
        const char* driverFile;
        const char* variant;
        // The start of the message; what follows it comes from the loader and is matched through
        // loaderReason.
        std::string expected;
        std::string loaderReason;
    };
    const Case cases[] = {
        {"tixds28x", false, "libtixds28x.so", "full",
         "LoadLibrary of \"" + drivers + "/libprsc.so\" failed with error: ", drivers + "/libprsc.so: cannot open"},
        {"tixds28x", true, nullptr, "full",
         "LoadLibrary of driver \"" + drivers + "/libtixds28x.so\" failed with error: ",
         drivers + "/libtixds28x.so: cannot open"},
        {"libtixds28x", true, "libtixds28x.so", "full",
         "LoadLibrary of driver \"" + drivers + "/liblibtixds28x.so\" failed with error: ", "liblibtixds28x.so"},
        // A driver name never leads out of the drivers directory.
        {"../drivers/tixds28x", true, "libtixds28x.so", "full",
         "LoadLibrary of driver \"" + drivers + "/lib../drivers/tixds28x.so\" failed with error: ",
         "not a plug-in file name"},
        {"tixds28x", true, "libtixds28x.so", "unrequired",
         "The driver \"" + drivers + "/libtixds28x.so\" does not export GTI_INIT_EX, GTI_GETERRSTR_EX3, GTI_STAT.",
         ""},
    };
    for (const auto& c : cases)
    {
        // A fresh tree for each case, so that a library added for one case cannot satisfy the
        // next.
        GtiStandInTree own;
        if (c.withSupport)
            own.addSupportLibrary();
        if (c.driverFile)
            own.addDriver(c.driverFile, c.variant);
        GtiWrapper wrapper(own.uscifDir(), own.driversDir(), own.commonBinDir());
        EXPECT_FALSE(wrapper.loadDriver(c.name)) << c.name;
        std::string expected = c.expected;
        const std::string ownDrivers = own.driversDir();
        // The path can occur more than once, so the search repeats until none is left. It starts
        // from the front each time and therefore relies on the new path not containing the old
        // one.
        for (std::size_t at; (at = expected.find(drivers)) != std::string::npos;)
            expected.replace(at, drivers.size(), ownDrivers);
        std::string reason = c.loaderReason;
        // Only a reason that begins with the path needs the change; the others hold no directory.
        if (reason.find(drivers) == 0)
            reason.replace(0, drivers.size(), ownDrivers);
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the expected text.
        EXPECT_EQ(wrapper.lastError().rfind(expected, 0), 0u) << wrapper.lastError();
        EXPECT_NE(wrapper.lastError().find(reason), std::string::npos) << wrapper.lastError();
        if (!c.withSupport)
        {
            // The support library has to come first: when it fails, loadDriver must stop before it
            // opens the driver, although the driver file is there. A case without support must
            // name a driver file, since the name goes into this path.
            EXPECT_FALSE(isLoaded(ownDrivers + "/" + c.driverFile)) << "the driver opened without libprsc.so";
        }
    }
}

TEST_F(GtiLoading, ADriverFileNameIsUsedAsGiven)
{
    // The name already ends in ".so", so it must reach the loader without another prefix or
    // suffix.
    tree.addDriver("libtixds510c29x.so");
    auto wrapper = makeWrapper();
    EXPECT_TRUE(wrapper->loadDriver("libtixds510c29x.so")) << wrapper->lastError();
    EXPECT_TRUE(isLoaded(tree.driversDir() + "/libtixds510c29x.so"));
}

TEST_F(GtiLoading, AnEmptyDriversDirectoryLeavesTheSearchToTheDynamicLoader)
{
    // CTest runs this program with the directory of the bare-name copies in LD_LIBRARY_PATH.
    const char* searchPath = std::getenv("LD_LIBRARY_PATH");
    // The pointer is tested first because a std::string must not be made from null. Without the
    // directory in the search path the bare names below could not be found, so the test stops here
    // with a hint.
    ASSERT_TRUE(searchPath && std::string(searchPath).find(GTI_BARE_DIR) != std::string::npos)
        << "run through CTest, which puts " << GTI_BARE_DIR << " into LD_LIBRARY_PATH";
    GtiWrapper wrapper("", "", "");
    ASSERT_TRUE(wrapper.loadDriver(kDriver)) << wrapper.lastError();
    // The wrapper gave the loader no directory; asking with the full path shows that the copies in
    // this directory are the ones it picked.
    EXPECT_TRUE(isLoaded(std::string(GTI_BARE_DIR) + "/libprsc.so"));
    EXPECT_TRUE(isLoaded(std::string(GTI_BARE_DIR) + "/libtixds560c28x.so"));
    EXPECT_TRUE(wrapper.initDriver(boardFile, kSettings, false)) << wrapper.lastError();

    // With no directory to put in front, both the wrapper's message and the loader's reason name
    // the bare file.
    GtiWrapper missing("", "", "");
    EXPECT_FALSE(missing.loadDriver("tixds510c29x"));
    EXPECT_EQ(missing.lastError().rfind("LoadLibrary of driver \"libtixds510c29x.so\" failed with error: "
                                        "libtixds510c29x.so: cannot open shared object file",
                                        0),
              0u)
        << missing.lastError();
}

// Loading and initialising must work with the required entries alone. Each operation whose entry
// is absent then has to fail with its own text, without touching the caller's values.
TEST_F(GtiLoading, ADriverWithoutTheOptionalEntriesLoadsAndNamesEachMissingOne)
{
    useDriver("minimal");
    auto wrapper = initialised();
    ASSERT_TRUE(wrapper->isReady());
    // Recognisable values, so that a failing read that writes to them shows below.
    std::uint32_t values[2] = {5, 6};
    std::uint32_t value = 9;
    std::string text = "unchanged";
    const std::pair<std::function<bool()>, const char*> cases[] = {
        {[&] { return wrapper->connect(true); }, "Connect function undefined."},
        {[&] { return wrapper->connect(false); }, "Connect function undefined."},
        {[&] { return wrapper->readMemoryBlk(0, values, 2, 0); }, "Memory read function undefined."},
        {[&] { return wrapper->writeMemoryBlk(0, values, 2, 0); }, "Memory write function undefined."},
        {[&] { return wrapper->readRegister(1, value); }, "Register read function undefined."},
        {[&] { return wrapper->writeRegister(1, 2); }, "Register write function undefined."},
        {[&] { return wrapper->run(0); }, "Run function undefined."},
        {[&] { return wrapper->step(0); }, "Step function undefined."},
        {[&] { return wrapper->halt(0); }, "Halt function undefined."},
        {[&] { return wrapper->reset(0); }, "Reset function undefined."},
        {[&] { return wrapper->blockReset(1); }, "Block-reset function undefined."},
        {[&] { return wrapper->setBreakpoint(0x100, true); }, "Breakpoint set function undefined."},
        {[&] { return wrapper->clearBreakpoint(0x100, true); }, "Breakpoint clear function undefined."},
        {[&] { return wrapper->getStatusEx(text); }, "The driver does not export GTI_STAT_EX2."},
        {[&] { return wrapper->quit(); }, "Quit function undefined."},
    };
    // The operations run in order on one wrapper, so comparing the text after each call also shows
    // that the message of the one before was replaced.
    for (const auto& [operation, expected] : cases)
    {
        EXPECT_FALSE(operation()) << expected;
        EXPECT_EQ(wrapper->lastError(), expected);
    }
    EXPECT_EQ(values[0], 5u);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(text, "unchanged");
    // Without GTI_QUIT the instance stays; the answers that need no text.
    EXPECT_TRUE(wrapper->isReady());
    EXPECT_FALSE(wrapper->hasHardwareBreakpointSupport());
    EXPECT_FALSE(wrapper->getResetDescriptions(text));
    // Unlike getStatusEx, which left the text alone above, getResetDescriptions empties it when it
    // fails.
    EXPECT_EQ(text, "");
    int status = -1;
    // GTI_STAT is one of the required entries, so the status is still answered here.
    EXPECT_TRUE(wrapper->getStatus(status));
    wrapper->disconnect();
    // disconnect returns nothing; the call log is the only place to see that no driver entry was
    // reached.
    EXPECT_EQ(tree.count("GTI_DISCONNECT"), 0u);
}

TEST_F(GtiLoading, WithoutAnInstanceEveryOperationSaysTheDriverIsNotInitialized)
{
    // Covers both ways of having no instance: no library loaded at all, and a library loaded but
    // not initialised. Both must give the same message.
    for (const bool load : {false, true})
    {
        auto wrapper = load ? loaded() : makeWrapper();
        std::uint32_t values[1] = {3};
        std::uint32_t value = 0;
        std::string text = "unchanged";
        int status = 0;
        const std::function<bool()> operations[] = {
            [&] { return wrapper->connect(true); },
            [&] { return wrapper->quit(); },
            [&] { return wrapper->getStatus(status); },
            [&] { return wrapper->getStatusEx(text); },
            [&] { return wrapper->getResetDescriptions(text); },
            [&] { return wrapper->readMemoryBlk(0, values, 1, 0); },
            [&] { return wrapper->writeMemoryBlk(0, values, 1, 0); },
            [&] { return wrapper->readRegister(0, value); },
            [&] { return wrapper->writeRegister(0, 0); },
            [&] { return wrapper->run(0); },
            [&] { return wrapper->step(0); },
            [&] { return wrapper->halt(0); },
            [&] { return wrapper->reset(0); },
            [&] { return wrapper->blockReset(0); },
            [&] { return wrapper->setBreakpoint(0, true); },
            [&] { return wrapper->clearBreakpoint(0, true); },
        };
        for (const auto& operation : operations)
        {
            EXPECT_FALSE(operation());
            EXPECT_EQ(wrapper->lastError(), "The emulation driver is not initialized.");
        }
        // One text goes through both text operations, so this shows that it ends up empty, not
        // which of them cleared it.
        EXPECT_EQ(text, "");
        EXPECT_FALSE(wrapper->hasHardwareBreakpointSupport());
        EXPECT_EQ(wrapper->getGtiErrorString(), "The emulation driver is not initialized.");
        wrapper->disconnect();
    }
    // Not one entry may be called without an instance, disconnect included, so the log of the
    // whole tree stays empty.
    EXPECT_EQ(tree.calls().size(), 0u);
}

TEST_F(GtiLoading, UnloadingForgetsTheEntryPoints)
{
    auto wrapper = initialised();
    wrapper->unloadDriver();
    EXPECT_FALSE(wrapper->isReady());
    EXPECT_FALSE(wrapper->initDriver(boardFile, kSettings, true));
    EXPECT_EQ(wrapper->lastError(), "The emulation driver is not initialized.");
    // The one call comes from initialised(). A second would mean that initDriver still used a
    // pointer into the library that had been unloaded.
    EXPECT_EQ(tree.count("GTI_INIT_EX"), 1u);
}
