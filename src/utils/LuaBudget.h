#pragma once

#include <cstddef>

struct lua_State;
struct lua_Debug;

// Bounds one Lua interpreter that runs untrusted text: the bytes it may hold in all (a counting allocator)
// and the instructions one call may run (a count hook, which coroutines inherit when they are created).
// Once either bound is reached the budget stays exhausted until endCall: every later allocation that
// grows fails and the hook raises at the next instruction, so a script cannot catch the error with pcall
// and carry on.
class LuaBudget
{
public:
    static constexpr int kInstructionStep = 1000;

    LuaBudget() = default;
    LuaBudget(const LuaBudget&) = delete;
    LuaBudget& operator=(const LuaBudget&) = delete;

    // Installs the allocator and the hook on `state` (this object must outlive it); 0 leaves that bound off,
    // both 0 removes the hook. Blocks allocated before came from realloc too, so they free alike.
    void install(lua_State* state, std::size_t maxMemoryBytes, std::size_t maxInstructions);

    // Before a call: its full instruction budget; the memory bound applies until endCall.
    void startCall();
    // After a call returned, before the caller touches the interpreter again: lifts the exhausted state and
    // the memory bound, so that the host's own small allocations between calls cannot fail. Returns whether
    // the budget ran out during the call.
    bool endCall();

    bool exhausted() const { return mExhausted; }
    // "instruction limit reached" or "memory limit reached"; empty while the budget lasts.
    const char* exhaustedReason() const;

private:
    static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize);
    static void hook(lua_State* state, lua_Debug* debug);
    void setCountHook(int count);

    lua_State* mState = nullptr;
    std::size_t mMaxMemoryBytes = 0;
    std::size_t mUsedBytes = 0;
    std::size_t mMaxInstructions = 0;
    std::size_t mInstructionsLeft = 0;
    bool mExhausted = false;
    bool mMemoryExhausted = false;
    bool mEnforcing = false;
};
