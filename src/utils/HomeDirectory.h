#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>

// The user's home directory: HOME when it is set (even to an empty text), otherwise USERPROFILE, otherwise
// HOMEDRIVE joined with HOMEPATH when both are set; nothing when none of these applies.
std::optional<boost::filesystem::path> findHomeDirectory();
