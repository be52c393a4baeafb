// Preloaded into a tvx-cli process by the two-process test: counts the Argon2 key derivations of RAZ
// packages. Every derivation looks its password hash up through Botan's PasswordHashFamily::create_or_throw
// once; this library puts itself in front of that lookup and appends a line to the file that
// TVX_KEY_DERIVATION_LOG names for each Argon2 one, then hands the call on to Botan.
#include <botan/pwdhash.h>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace Botan
{

std::unique_ptr<PasswordHashFamily> PasswordHashFamily::create_or_throw(const std::string& algo_spec,
                                                                        const std::string& provider)
{
    using Lookup = std::unique_ptr<PasswordHashFamily> (*)(const std::string&, const std::string&);
    static const auto botan = reinterpret_cast<Lookup>(dlsym(
        RTLD_NEXT,
        "_ZN5Botan18PasswordHashFamily15create_or_throwERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_"));
    const char* log = std::getenv("TVX_KEY_DERIVATION_LOG");
    if (log != nullptr && algo_spec.rfind("Argon2", 0) == 0)
    {
        const int file = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (file >= 0)
        {
            const char line[] = "derivation\n";
            if (::write(file, line, sizeof line - 1) < 0)
                std::abort();
            ::close(file);
        }
    }
    if (botan == nullptr)
        std::abort();
    return botan(algo_spec, provider);
}

} // namespace Botan
