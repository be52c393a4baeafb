#pragma once

#include <string>

// Intermediate image files of the RAZ commands, in the system's temporary directory, never left behind.
namespace cli {

// <temporary directory>/<prefix>-xxxx-xxxx-xxxx-xxxx<suffix> with random lower-case hexadecimal digits;
// the file is not created. Throws when the temporary directory is missing or not a directory.
std::string makeTempFilePath(const std::string& prefix, const std::string& suffix);

// Removes whatever exists at `path`, swallowing every error, and empties `path`. Never throws.
void removeTempFile(std::string& path);

// Creates the file at `path` for this process alone (exclusive, mode 0600, never through a symbolic link)
// and writes `content`. A name that is taken gives way to a new random one in the same directory, written
// back to `path`. False with the reason in `error`; a file that was created is removed again.
bool writeNewPrivateFile(std::string& path, const std::string& content, std::string& error);

// A temporary file's path, removed with the object (also when a command fails or throws).
class TemporaryFile
{
public:
    TemporaryFile(const std::string& prefix, const std::string& suffix) : path(makeTempFilePath(prefix, suffix)) {}
    ~TemporaryFile() { removeTempFile(path); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    std::string path;
};

} // namespace cli
