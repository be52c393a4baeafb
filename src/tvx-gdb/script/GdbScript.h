#pragma once

#include "torvex/targets/ChipDef.h"
#include "tvx-gdb/GdbFlashBlocks.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

struct lua_State;
class ElfData;
class GdbClient;

// The host of one tvx-gdb script: a Lua 5.4 interpreter with every standard library, the gdb library over a
// connected GdbClient, the string % operator, a guarded os.exit and sleep. Failures become one message that
// names the user's own script line, with a traceback of the user's frames; a stop request of the client
// ends a run within 1000 instructions. One object serves one run of the program, on one thread.
class GdbScript
{
public:
    // `moduleDirectories`: where `require` looks for Lua modules, in order, after the interpreter's own
    // places; `programDirectory`: where Lua C modules (libKx<name>.so) and the chip model's modules lie.
    GdbScript(const std::vector<std::string>& moduleDirectories, const std::string& programDirectory);
    GdbScript(const GdbScript&) = delete;
    GdbScript& operator=(const GdbScript&) = delete;
    ~GdbScript();

    // Loads the symbol file that the symbol functions query; false with errorMessage, the earlier file kept.
    bool loadSymbols(const std::string& path);
    // Runs `source` as the chunk "script": 0 when it ended normally, 1 when it failed on a refusal of the
    // target (targetError), 2 for any other failure (syntax, script fault, interrupt); errorMessage says why.
    int runScript(std::shared_ptr<GdbClient> client, const std::string& source);

    lua_State* luaState = nullptr;
    std::string programDirectory;
    std::string errorMessage;
    // Set only while runScript runs.
    std::shared_ptr<GdbClient> client;
    // Filled by gdb.query_target; gdb.load_binary needs them.
    ChipDef chipDef;
    GdbFlashBlocks flashBlocks;
    std::unique_ptr<ElfData> elfData;
    // The value of the last successful gdb.emit.
    boost::json::value result;
    bool hasResult = false;
    // Whether the failing gdb call was refused by the target or the server rather than being a script fault.
    bool targetError = false;
    // The user's frames of the last failure, innermost first, one a line; empty for fewer than two.
    std::string traceback;
};
