#pragma once

#include <lua.hpp>

#include <cstdint>
#include <string>
#include <vector>

class GdbScript;

// What the C functions of the gdb library share: the host behind the handle, the argument kinds, integer
// sequences and the way a refusal is raised. A function that raises must hold no C++ object with a
// destructor at that moment: the Lua library unwinds with longjmp.
namespace gdbscript
{

// The metatable name of the host's handle, the global `instance`.
inline constexpr const char* kHandleMetatable = "tvx-gdb.instance";
inline constexpr const char* kNoSymbols = "No symbol file is loaded; pass --elf <file> to tvx-gdb.";
inline constexpr const char* kInterrupted = "Interrupted (Ctrl-C).";

// The host whose handle is argument 1; an argument error on argument 1 for any other value.
GdbScript& host(lua_State* state);
// Makes the handle of `script` and leaves it on the stack; the state then knows its host.
void pushHandle(lua_State* state, GdbScript& script);

// Puts luaL_where(1) in front of the message on the stack top and raises it.
int raiseMessage(lua_State* state);
// The same for a message given as text.
int raiseText(lua_State* state, const std::string& message);

// Argument kinds; each raises an argument error at `index`.
std::uint32_t checkAddress(lua_State* state, int index);
std::uint32_t checkTimeout(lua_State* state, int index);
// 1, 2 or 4, default 1; otherwise the plain error "Invalid data width: %I".
int checkWidth(lua_State* state, int index);

// Checks that the table at `index` is a sequence of integers that fit `width` bytes; `segment` names the key
// of the enclosing segment (nullptr for none). Raises the sequence texts as argument 3 of the raw function.
void checkIntegerValues(lua_State* state, int index, const char* segment, int width);
// t[1] to t[n] of a checked sequence, keeping the low bits of each value.
template <typename Unsigned> std::vector<Unsigned> tableValues(lua_State* state, int index);

// The guard-wrapped C functions, by topic.
int queryTarget(lua_State* state);
int loadBinary(lua_State* state);
int createBinary(lua_State* state);
int flashErase(lua_State* state);
int flashWrite(lua_State* state);
int flashDone(lua_State* state);

int readMemory(lua_State* state);
int writeMemory(lua_State* state);
int readRegister(lua_State* state);
int writeRegister(lua_State* state);
int restart(lua_State* state);
int asyncCont(lua_State* state);
int step(lua_State* state);
int cont(lua_State* state);
int isRunning(lua_State* state);
int remoteCommand(lua_State* state);
int readObject(lua_State* state);
int registers(lua_State* state);
int status(lua_State* state);
int interrupt(lua_State* state);
int setBreakpoint(lua_State* state);
int clearBreakpoint(lua_State* state);
int setWatchpoint(lua_State* state);
int clearWatchpoint(lua_State* state);
int runTo(lua_State* state);
int where(lua_State* state);

int symbol(lua_State* state);
int symbols(lua_State* state);
int symbolAt(lua_State* state);
int noDebugInformation(lua_State* state);

int emit(lua_State* state);
int print(lua_State* state);

} // namespace gdbscript
