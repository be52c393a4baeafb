/*
 * Enforces memory and instruction limits on a Lua interpreter through its allocator and its count
 * hook. Both callbacks reach the same budget object through the allocator's user pointer and act
 * on its limits only between startCall and endCall. Whichever limit is hit first sets the
 * exhausted state, which the hook turns into repeated Lua errors until endCall clears it.
 */
#include "utils/LuaBudget.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdlib>

void LuaBudget::install(lua_State* state, std::size_t maxMemoryBytes, std::size_t maxInstructions)
{
    mState = state;
    mMaxMemoryBytes = maxMemoryBytes;
    mMaxInstructions = maxInstructions;
    mInstructionsLeft = maxInstructions;
    mExhausted = false;
    mMemoryExhausted = false;
    if (maxMemoryBytes != 0 || maxInstructions != 0)
    {
        // Starts from what the interpreter already holds, whole kilobytes plus the remainder,
        // because freeing those older blocks will be subtracted from the count.
        mUsedBytes = static_cast<std::size_t>(lua_gc(state, LUA_GCCOUNT)) * 1024
                     + static_cast<std::size_t>(lua_gc(state, LUA_GCCOUNTB));
        lua_setallocf(state, allocate, this);
        setCountHook(kInstructionStep);
    }
    else
    {
        lua_sethook(state, nullptr, 0, 0);
    }
}

void LuaBudget::setCountHook(int count)
{
    if (mState != nullptr)
        lua_sethook(mState, hook, LUA_MASKCOUNT, count);
}

void LuaBudget::startCall()
{
    mInstructionsLeft = mMaxInstructions;
    mEnforcing = true;
}

bool LuaBudget::endCall()
{
    const bool ranOut = mExhausted;
    mEnforcing = false;
    if (mExhausted)
    {
        mExhausted = false;
        mMemoryExhausted = false;
        // The hook may have been set to fire at every instruction; this brings back the normal
        // step for the next call.
        setCountHook(kInstructionStep);
    }
    return ranOut;
}

const char* LuaBudget::exhaustedReason() const
{
    if (!mExhausted)
        return "";
    return mMemoryExhausted ? "memory limit reached" : "instruction limit reached";
}

void* LuaBudget::allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize)
{
    auto& budget = *static_cast<LuaBudget*>(self);
    const std::size_t held = block != nullptr ? oldSize : 0; // without a block, oldSize names a type
    if (newSize == 0)
    {
        std::free(block);
        budget.mUsedBytes -= std::min(held, budget.mUsedBytes);
        return nullptr;
    }
    // Shrinking is never refused, since Lua relies on it to succeed.
    if (newSize > held && budget.mMaxMemoryBytes != 0 && budget.mEnforcing)
    {
        // Memory in use can exceed the limit through growth between calls; the inner minimum then
        // gives a room of 0 instead of a wrapped, huge number.
        const std::size_t room = budget.mMaxMemoryBytes - std::min(budget.mUsedBytes, budget.mMaxMemoryBytes);
        if (budget.mMemoryExhausted || newSize - held > room)
        {
            // If the instructions ran out first, that stays the reported reason.
            if (!budget.mExhausted)
                budget.mMemoryExhausted = true;
            budget.mExhausted = true;
            return nullptr;
        }
    }
    void* resized = std::realloc(block, newSize);
    if (resized != nullptr)
        budget.mUsedBytes = budget.mUsedBytes - std::min(held, budget.mUsedBytes) + newSize;
    return resized;
}

void LuaBudget::hook(lua_State* state, lua_Debug*)
{
    void* self = nullptr;
    lua_getallocf(state, &self);
    auto& budget = *static_cast<LuaBudget*>(self);
    if (!budget.mEnforcing)
        return;
    if (!budget.mExhausted)
    {
        if (budget.mMaxInstructions == 0)
            return;
        // Counts in whole steps: with a limit of 2500 the first two hooks leave 1500 and 500, and
        // the third raises.
        if (budget.mInstructionsLeft >= static_cast<std::size_t>(kInstructionStep))
        {
            budget.mInstructionsLeft -= kInstructionStep;
            return;
        }
        budget.mExhausted = true;
    }
    // From now on every instruction raises, wherever a pcall caught the first error.
    lua_sethook(state, hook, LUA_MASKCOUNT, 1);
    luaL_error(state, "%s", budget.exhaustedReason());
}
