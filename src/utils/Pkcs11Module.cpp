/*
 * Loads PKCS#11 provider libraries, shares each among its holders and wraps the slot queries and
 * logins made through it. Acquiring looks up the canonical path in a process-wide registry and
 * loads the library only if no live module is found there. The registry holds weak references, so
 * the holders alone decide how long a provider stays loaded. Logins are counted per slot under a
 * mutex of the module, separate from the registry's.
 */
#include "utils/Pkcs11Module.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace {

// Guards the registry and every load, initialise, finalise and unload, so that a module being released
// never races a new holder of the same provider. Recursive: a module that fails to load is released while
// its acquirer still holds the lock.
std::recursive_mutex& registryMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<Pkcs11Module>>& registry()
{
    static std::map<std::string, std::weak_ptr<Pkcs11Module>> modules;
    return modules;
}

// Lets a symbolic link and its target share one registry entry. A path that does not resolve, such
// as a bare library name, is kept as given and left to dlopen's own search.
std::string canonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

} // namespace

std::shared_ptr<Pkcs11Module> Pkcs11Module::acquire(const std::string& path, std::string& error,
                                                   bool* initializeFailed)
{
    bool refused = false;
    if (initializeFailed != nullptr)
        *initializeFailed = false;
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    const std::string key = canonicalPath(path);
    // Creates an empty entry for a new path; locking an empty or expired reference gives null, so
    // both cases go on to load.
    auto& entry = registry()[key];
    if (auto existing = entry.lock())
        return existing;
    // The constructor and destructor are private, which rules out make_shared; the deleter,
    // written inside a member function, may call the destructor and does so under the registry
    // lock.
    std::shared_ptr<Pkcs11Module> module(new Pkcs11Module, [](Pkcs11Module* released) {
        std::lock_guard<std::recursive_mutex> releaseLock(registryMutex());
        delete released;
    });
    if (!module->load(key, error, refused))
    {
        if (initializeFailed != nullptr)
            *initializeFailed = refused;
        // Leaves no entry behind for a failed load. `entry` refers into the map and must not be
        // used after this.
        registry().erase(key);
        return nullptr;
    }
    entry = module;
    return module;
}

bool Pkcs11Module::load(const std::string& path, std::string& error, bool& initializeFailed)
{
    mPath = path;
    // RTLD_NOW makes missing symbols fail here instead of in a later call. RTLD_LOCAL keeps the
    // provider's symbols, whose names other providers share, out of the global scope. From here on
    // the destructor unloads the library, also when a later step fails.
    mLibrary = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mLibrary == nullptr)
    {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "cannot load " + path;
        return false;
    }
    auto getFunctionList = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(::dlsym(mLibrary, "C_GetFunctionList"));
    if (getFunctionList == nullptr)
    {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "C_GetFunctionList not found in " + path;
        return false;
    }
    ck_rv_t rv = getFunctionList(&mApi);
    if (rv != CKR_OK || mApi == nullptr)
    {
        // Success without a function table is reported as a general error, since "failed: CKR_OK"
        // would mislead.
        error = pkcs11ErrorText("C_GetFunctionList", rv == CKR_OK ? CKR_GENERAL_ERROR : rv);
        mApi = nullptr;
        return false;
    }
    ck_c_initialize_args args{};
    args.flags = CKF_OS_LOCKING_OK;
    rv = mApi->C_Initialize(&args);
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return true; // initialised by other code of the process: used, never finalised here
    if (rv != CKR_OK)
    {
        error = pkcs11ErrorText("C_Initialize", rv);
        initializeFailed = true;
        mApi = nullptr;
        return false;
    }
    mFinalize = true;
    return true;
}

// Finalising comes first because the function table lies in the library that dlclose may unmap.
Pkcs11Module::~Pkcs11Module()
{
    if (mFinalize && mApi != nullptr)
        mApi->C_Finalize(nullptr);
    if (mLibrary != nullptr)
        ::dlclose(mLibrary);
}

bool Pkcs11Module::slotList(bool tokenPresent, std::vector<ck_slot_id_t>& slots, std::string& error) const
{
    unsigned long count = 0;
    ck_rv_t rv = mApi->C_GetSlotList(tokenPresent, nullptr, &count);
    if (rv == CKR_OK)
    {
        slots.resize(count);
        rv = mApi->C_GetSlotList(tokenPresent, slots.data(), &count);
        // The count can fall between the two calls: 3 announced and 2 delivered leaves 2 slots.
        // The minimum also keeps the list from growing past what was filled.
        slots.resize(std::min<size_t>(count, slots.size()));
    }
    if (rv != CKR_OK)
    {
        error = pkcs11ErrorText("C_GetSlotList", rv);
        return false;
    }
    return true;
}

bool Pkcs11Module::slotInfo(ck_slot_id_t slot, ck_slot_info& info, std::string& error) const
{
    const ck_rv_t rv = mApi->C_GetSlotInfo(slot, &info);
    if (rv != CKR_OK)
    {
        error = pkcs11ErrorText("C_GetSlotInfo", rv);
        return false;
    }
    return true;
}

bool Pkcs11Module::offersMechanism(ck_slot_id_t slot, ck_mechanism_type_t mechanism, std::string& error) const
{
    ck_mechanism_info info{};
    const ck_rv_t rv = mApi->C_GetMechanismInfo(slot, mechanism, &info);
    if (rv == CKR_MECHANISM_INVALID)
    {
        error = "the token does not offer " + pkcs11MechanismName(mechanism);
        return false;
    }
    if (rv != CKR_OK)
    {
        error = pkcs11ErrorText("C_GetMechanismInfo", rv);
        return false;
    }
    return true;
}

// The mutex stays held during C_Login, so a second session waits for the outcome instead of
// counting on a login still under way. A failure leaves the count at 0, and the next caller tries
// again. The PIN goes to the token only when the count is 0.
bool Pkcs11Module::login(ck_slot_id_t slot, ck_session_handle_t session, const Botan::secure_vector<uint8_t>& pin,
                         std::string& error)
{
    std::lock_guard<std::mutex> lock(mLoginMutex);
    unsigned& count = mLogins[slot];
    if (count == 0)
    {
        const ck_rv_t rv = mApi->C_Login(session, CKU_USER, const_cast<unsigned char*>(pin.data()), pin.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        {
            error = pkcs11ErrorText("C_Login", rv);
            return false;
        }
    }
    ++count;
    return true;
}

void Pkcs11Module::logout(ck_slot_id_t slot, ck_session_handle_t session)
{
    std::lock_guard<std::mutex> lock(mLoginMutex);
    const auto found = mLogins.find(slot);
    // Ignoring a logout without a login keeps the unsigned count from wrapping below 0.
    if (found == mLogins.end() || found->second == 0)
        return;
    // With two sessions logged in, the first logout takes the count from 2 to 1 and the token
    // stays logged in; the second reaches 0 and calls C_Logout.
    if (--found->second == 0)
        mApi->C_Logout(session); // errors ignored: the session is closing anyway
}
