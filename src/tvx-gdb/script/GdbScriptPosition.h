#pragma once

#include <lua.hpp>

#include <cstdint>

class GdbClient;
class GdbScript;

namespace gdbscript
{

// The program counter: the register named "PC" of the target description, read as 32 bits.
bool readProgramCounter(GdbClient& client, std::uint32_t& pc);
// Adds "<prefix>_symbol" (the covering symbol with "offset") to the table on the stack top when a symbol
// of the loaded file covers `address`.
void addPositionFields(lua_State* state, GdbScript& script, std::uint32_t address, const char* prefix);
// The client of the current run; raises when the host has none.
GdbClient& targetClient(lua_State* state, GdbScript& script);
// Formats like snprintf and raises the text with raiseMessage.
int raiseFormat(lua_State* state, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace gdbscript
