#pragma once

#include "emu/EmuPort.h"

#include <boost/shared_ptr.hpp>

#include <string>

// The holder of a shared emulator adapter handle, passed by its address as text to receivers inside this
// process (the emulator serial adapter, emulator-based loaders), which copy the handle at once.
using EmuAdapterHandle = boost::shared_ptr<EmuAdapter>;

// The holder's address as text: "0x" and the lower-case hexadecimal digits of the address, no leading zeros.
std::string formatEmuAdapterHandle(const EmuAdapterHandle* holder);

// Reads a text made by formatEmuAdapterHandle: the whole text, "0x" and 1 to 16 lower-case hexadecimal
// digits without leading zeros, not zero. Anything else gives false with the reason in `error`. The
// address is never dereferenced here; it is valid only while its maker keeps the holder.
bool parseEmuAdapterHandle(const std::string& text, const EmuAdapterHandle*& holder, std::string& error);
