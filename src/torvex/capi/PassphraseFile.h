#pragma once

#include <string>

namespace capi
{

// tvx-cli's option file reads "name = value" lines: it drops what follows '#', trims blanks at both ends and
// ends a value at its line break. A passphrase it would read back changed is refused.
bool passableInOptionFile(const std::string& passphrase);

constexpr const char* kPassphraseRefused =
    "The passphrase cannot be passed to tvx-cli safely: it holds '#', a line break, or blanks at either end.";

// The passphrase in an option file of mode 0600 in the temporary directory, so that it never stands on a
// command line where every local user can read it. The file goes with remove() or the object.
class PassphraseFile
{
public:
    PassphraseFile() = default;
    ~PassphraseFile() { remove(); }
    PassphraseFile(const PassphraseFile&) = delete;
    PassphraseFile& operator=(const PassphraseFile&) = delete;

    // Writes "passphrase = <passphrase>" and a line feed to a new file; false when it cannot.
    bool create(const std::string& passphrase);
    const std::string& path() const { return mPath; }
    void remove();

private:
    std::string mPath;
};

} // namespace capi
