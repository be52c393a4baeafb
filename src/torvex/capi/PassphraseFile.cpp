/*
 * Checks a passphrase against the option file's syntax and writes it to a private temporary file.
 * create() does not check the text itself, so passableInOptionFile() has to come first. A
 * non-empty mPath marks a file still to be deleted.
 */
#include "torvex/capi/PassphraseFile.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace capi
{

bool passableInOptionFile(const std::string& passphrase)
{
    if (passphrase.find_first_of("#\r\n") != std::string::npos)
        return false;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return passphrase.empty() || (!blank(passphrase.front()) && !blank(passphrase.back()));
}

bool PassphraseFile::create(const std::string& passphrase)
{
    remove();
    boost::system::error_code failure;
    const auto directory = boost::filesystem::temp_directory_path(failure);
    if (failure)
        return false;
    std::string pattern = (directory / "tvx-passphrase-XXXXXX").string();
    // mkostemp makes the file with mode 0600, whatever the umask.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // Set before the stream is opened, so that remove() can delete the file on each failure below.
    mPath = pattern;
    FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr)
    {
        ::close(fd);
        remove();
        return false;
    }
    const bool written = std::fputs(("passphrase = " + passphrase + "\n").c_str(), stream) >= 0;
    // fclose is tested first so that the stream is closed even after a failed write; it also
    // flushes, so a full disk may show only here.
    if (std::fclose(stream) != 0 || !written)
    {
        remove();
        return false;
    }
    return true;
}

void PassphraseFile::remove()
{
    if (mPath.empty())
        return;
    ::unlink(mPath.c_str());
    mPath.clear();
}

} // namespace capi
