#pragma once

#include "hex/RazDescriptor.h"

#include <boost/filesystem/path.hpp>

#include <string>

#include <sys/types.h>

// The temporary file a package is written to before it is renamed over the package: "." + the
// package's name + "." + six random letters or digits, in the package's directory. Its writer holds its
// lock for as long as it lives, so that one left by a killed writer can be told from one in use.
class PackageTemporaryFile
{
public:
    PackageTemporaryFile() = default;
    PackageTemporaryFile(const PackageTemporaryFile&) = delete;
    PackageTemporaryFile& operator=(const PackageTemporaryFile&) = delete;
    // Removes the file unless it was kept, then closes it.
    ~PackageTemporaryFile();

    // Creates and locks a new file with the permissions `mode` (less the umask). False with the
    // system's text.
    bool create(const boost::filesystem::path& package, mode_t mode, std::string& error);

    int fd() const { return mFd.get(); }
    const boost::filesystem::path& path() const { return mPath; }
    // The file was renamed into place: it is no longer ours to remove.
    void keep() { mPath.clear(); }

private:
    razfile::Descriptor mFd;
    boost::filesystem::path mPath;
};

// Removes the temporary files of `package` that killed writers left: regular files named as above whose
// lock nobody holds, owned by the caller or by `owner` (a package's owner, whose temporary files root
// creates for it).
void removeStaleTemporaries(const boost::filesystem::path& package, uid_t owner);
