#pragma once

#include <boost/filesystem/path.hpp>

#include <ostream>
#include <string>

// The packaged skill tree copied into a host's configuration directory, or linked into a project.
namespace hostconfig {

// Copies the directory tree `source` into `target`, replacing files of the same names and leaving other
// files of the target in place. Symbolic links to directories are not descended into.
bool copyTree(std::string& error, const boost::filesystem::path& source, const boost::filesystem::path& target);

// Copies the skill tree into `hostDirectory`/skills and says where the skill file now is on `out`.
bool installSkill(std::string& error, const boost::filesystem::path& skillTree,
    const boost::filesystem::path& hostDirectory, std::ostream& out);

// Makes `target` a symbolic link to the directory `source`, replacing whatever was there; where no link
// can be made, says so on `out` and copies the tree instead.
bool linkSkill(std::string& error, const boost::filesystem::path& source, const boost::filesystem::path& target,
    std::ostream& out);

} // namespace hostconfig
