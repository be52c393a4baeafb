/*
 * Makes, fills and removes temporary files whose content only the current user should read. A path
 * is first drawn at random without touching the disk; the file comes into being only when it is
 * opened exclusively, and a collision at that point leads to a fresh name. Callers must therefore
 * use the path as it stands after writing, not the one they passed in.
 */
#include "torvex/cli/TempImageFile.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace fs = boost::filesystem;

namespace {

// Boost replaces each percent sign with a random hexadecimal digit, so the 16 of them give 64
// random bits.
const std::string kDigitModel = "-%%%%-%%%%-%%%%-%%%%";
// A taken name is met only by chance or by someone placing files: a few new draws are plenty.
constexpr int kNameAttempts = 16;

std::string systemErrorText(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool writeAll(int descriptor, const std::string& content, int& error)
{
    std::size_t written = 0;
    while (written < content.size())
    {
        // A write may take only part of the data: of 100 bytes it may accept 60, and the next
        // round offers the other 40. An interrupted call has written nothing and is repeated.
        const ssize_t count = ::write(descriptor, content.data() + written, content.size() - written);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        written += std::size_t(count);
    }
    return true;
}

} // namespace

std::string makeTempFilePath(const std::string& prefix, const std::string& suffix)
{
    const fs::path directory = fs::temp_directory_path();
    return (directory / fs::unique_path(prefix + kDigitModel + suffix)).string();
}

void removeTempFile(std::string& path)
{
    try
    {
        boost::system::error_code error;
        // Looks at a link itself and not at its target, so a dangling link still counts as present
        // and is removed.
        if (!path.empty() && fs::symlink_status(path, error).type() != fs::file_not_found && !error)
            fs::remove(path, error);
    }
    catch (...)
    {
    }
    // Emptied in every case, which makes a second call do nothing.
    path.clear();
}

bool writeNewPrivateFile(std::string& path, const std::string& content, std::string& error)
{
    int descriptor = -1;
    int openError = 0;
    for (int attempt = 0;; ++attempt)
    {
        // O_CREAT with O_EXCL makes the existence test and the creation one step, so no other
        // process can slip a file in between.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        openError = errno;
        // Only a taken name is worth another try. With 16 attempts the sixteenth failure ends the
        // loop without drawing a name, so the error text shows the path that was really tried.
        if (descriptor >= 0 || openError != EEXIST || attempt + 1 == kNameAttempts)
            break;
        const fs::path taken(path);
        // The directory and the last extension survive, but the old prefix becomes "temp".
        path = (taken.parent_path() / fs::unique_path("temp" + kDigitModel + taken.extension().string())).string();
    }
    if (descriptor < 0)
    {
        error = systemErrorText("Unable to create the temporary file", path, openError);
        return false;
    }
    int writeError = 0;
    const bool written = writeAll(descriptor, content, writeError);
    // Closing can report a delayed write error. It counts only if the writing itself succeeded, so
    // the first error is the one reported.
    if (::close(descriptor) != 0 && written)
        writeError = errno;
    if (written && writeError == 0)
        return true;
    error = systemErrorText("Unable to write the temporary file", path, writeError);
    ::unlink(path.c_str());
    return false;
}

} // namespace cli
