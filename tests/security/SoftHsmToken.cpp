/*
 * Builds a SoftHSM token for tests by running command-line tools and reading their output. The
 * constructor writes a configuration file, points SOFTHSM2_CONF at it and initialises the token;
 * the import methods then add keys, and spec() returns the JSON that leads a generator to one of
 * them. The tools run through runChecked, which turns a non-zero status into an exception. They
 * find the token by its label or by the slot number in mSlot, so both must match what the
 * constructor set up.
 */
#include "SoftHsmToken.h"

#include <gtest/gtest.h>

// Must come before the include: it selects the lower-case names, such as ck_rv_t and
// ck_function_list, used below.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace sectest {

std::string runChecked(const std::string& command)
{
    int status = 0;
    const std::string output = hextest::runCommand(command + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

SoftHsmToken::SoftHsmToken()
{
    const auto tokens = mDirectory / "tokens";
    boost::filesystem::create_directories(tokens);
    const auto conf = mDirectory / "softhsm2.conf";
    hextest::writeFile(conf, "directories.tokendir = " + tokens.string() + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", conf.string().c_str(), 1);
    // The tool inherits SOFTHSM2_CONF, so the file has to be written and the variable set before
    // it runs.
    const std::string output = runChecked(std::string("softhsm2-util --init-token --free --label torvex --pin ") + kPin +
                                          " --so-pin 87654321");
    std::smatch match;
    // Initialising moves the token to a new slot number, which is taken from the output:
    // "reassigned to slot 42" gives mSlot 42.
    if (!std::regex_search(output, match, std::regex("reassigned to slot (\\d+)")))
        throw std::runtime_error("no slot in: " + output);
    mSlot = static_cast<uint32_t>(std::stoul(match[1].str()));
}

SoftHsmToken::~SoftHsmToken()
{
    ::unsetenv("SOFTHSM2_CONF");
}

void SoftHsmToken::importKey(const std::string& pemPath, const std::string& idHex, bool withPublicKey)
{
    runChecked("softhsm2-util --import '" + pemPath + "' --token torvex --label key-" + idHex + " --id " + idHex +
               " --pin " + kPin + (withPublicKey ? "" : " --no-public-key"));
}

void SoftHsmToken::importAesKey(const std::string& keyPath, const std::string& idHex)
{
    // Opened at the end so that tellg() gives the file size, the key length in bytes: a 32-byte
    // file gives AES:32.
    std::ifstream key(keyPath, std::ios::binary | std::ios::ate);
    runChecked(std::string("pkcs11-tool --module ") + kProvider + " --slot " + std::to_string(mSlot) + " --login --pin " +
               kPin + " --write-object '" + keyPath + "' --type secrkey --key-type AES:" + std::to_string(key.tellg()) +
               " --id " + idHex + " --label aes-" + idHex);
}

void SoftHsmToken::importRawAesKey(const std::string& keyPath, const std::string& idHex, const std::string& label)
{
    runChecked("softhsm2-util --import '" + keyPath + "' --aes --token torvex --label '" + label + "' --id " + idHex +
               " --pin " + kPin);
}

std::string SoftHsmToken::publicKeyDer(const std::string& idHex)
{
    const auto out = mDirectory / ("public-" + idHex + ".der");
    runChecked(std::string("pkcs11-tool --module ") + kProvider + " --slot " + std::to_string(mSlot) +
               " --read-object --type pubkey --id " + idHex + " -o '" + out.string() + "'");
    return hextest::readFile(out);
}

std::string SoftHsmToken::spec(const std::string& idHex, const std::string& pin) const
{
    return spec(idHex, pin, std::to_string(mSlot));
}

// slotJson goes in without added quotes, so a caller can pass a number, 7, or a text with its own
// quotes, "0x7". Nothing is escaped, so the values must not need it.
std::string SoftHsmToken::spec(const std::string& idHex, const std::string& pin, const std::string& slotJson) const
{
    return std::string(R"({"pkcs11":{"provider":")") + kProvider + R"(","slot":)" + slotJson + R"(,"pin":")" + pin +
           R"(","id":")" + idHex + R"("}})";
}

bool providerInitialised(const std::string& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return false;
    auto getList = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(::dlsym(handle, "C_GetFunctionList"));
    ck_function_list* api = nullptr;
    bool initialised = false;
    if (getList != nullptr && getList(&api) == CKR_OK)
    {
        ck_c_initialize_args args{};
        args.flags = CKF_OS_LOCKING_OK;
        const ck_rv_t rv = api->C_Initialize(&args);
        initialised = rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
        // CKR_OK means the provider was not initialised until this probe did it, so the probe
        // undoes its own step; otherwise it would change the state it reports on.
        if (rv == CKR_OK)
            api->C_Finalize(nullptr);
    }
    ::dlclose(handle);
    return initialised;
}

} // namespace sectest
