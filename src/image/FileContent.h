#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

// Reads a whole file as bytes. False when it does not open or a read fails (a directory, no permission,
// an I/O error), so that an unreadable file is never taken for an empty one.
bool readFileContent(const boost::filesystem::path& path, std::string& content);
