#pragma once

#include "target_access/TargetAccess.h"

#include <boost/shared_ptr.hpp>

#include <string>

// Turns a loader's "target_access" object ({"module": name, "params": value}) into an initialised
// instance of the module's plug-in "libKx<module>.so". Each module is opened once per process and never
// closed. A module name is letters, digits and underscores only: it becomes part of a file name.
//
// True with `access` replaced by the new instance (released through the plug-in's destroy); false with
// `access` unchanged and one line on standard output. Safe to call from several threads.
bool loadTargetAccess(const std::string& json, boost::shared_ptr<TargetAccess>& access);
