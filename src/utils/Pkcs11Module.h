#pragma once

#include "utils/Pkcs11Api.h"

#include <botan/secmem.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One loaded and initialised PKCS#11 provider library, shared by every holder in the process: a provider
// may be initialised only once per process, and finalising it would end the other holders' sessions.
// The last holder finalises and unloads it (unless other code had initialised it first).
class Pkcs11Module
{
public:
    // The module of the provider at `path`, loaded and initialised on first use; null with `error` set.
    // `initializeFailed`, when given, tells a provider that loaded but refused C_Initialize from one that
    // could not be loaded at all.
    static std::shared_ptr<Pkcs11Module> acquire(const std::string& path, std::string& error,
                                                 bool* initializeFailed = nullptr);

    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    ck_function_list& api() const { return *mApi; }
    const std::string& path() const { return mPath; }

    bool slotList(bool tokenPresent, std::vector<ck_slot_id_t>& slots, std::string& error) const;
    bool slotInfo(ck_slot_id_t slot, ck_slot_info& info, std::string& error) const;
    // Whether the token in `slot` offers the mechanism; false with the reason.
    bool offersMechanism(ck_slot_id_t slot, ck_mechanism_type_t mechanism, std::string& error) const;

    // Logins are per token and shared by all sessions of the process, so they are counted per slot: the
    // first logs in (a token already logged in counts as success), the last logs out.
    bool login(ck_slot_id_t slot, ck_session_handle_t session, const Botan::secure_vector<uint8_t>& pin,
               std::string& error);
    void logout(ck_slot_id_t slot, ck_session_handle_t session);

private:
    Pkcs11Module() = default;
    ~Pkcs11Module();
    bool load(const std::string& path, std::string& error, bool& initializeFailed);

    std::string mPath;
    void* mLibrary = nullptr;
    ck_function_list* mApi = nullptr;
    bool mFinalize = false;
    std::mutex mLoginMutex;
    std::map<ck_slot_id_t, unsigned> mLogins;
};
