/*
 * Builds minimal Lua profiles, runs test code in the engine's interpreter and computes reference
 * CRCs for the generator tests. The profile text is spliced from fixed Lua and the caller's parts,
 * and the chunk runner wraps the default profile as base() so that test code can edit a fresh
 * table. Error text then passes through the position stripper, which lets tests compare whole
 * messages. The CRC helper does not use the engine: it cuts the covered byte ranges out of
 * finished images and hands them to python3 as hex.
 */
#include "GeneratorFixtures.h"

#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg_gen/LuaSeccfgGen.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdio>
#include <regex>
#include <stdexcept>

std::string flatProfile(const ProfileParts& parts)
{
    return "return {\n"
           "  system_links = {\n"
           "    { name = \"LINK2\", is_link2 = true, code_flash_kb = 64" + parts.link2 + " },\n"
           "    { name = \"LINK1\", is_link1 = true" + parts.link1 + " }" + parts.links + "\n"
           "  },\n"
           "  system_stacks = {" + parts.stacks + "},\n"
           "  modules = {" + parts.modules + "},\n"
           "  sandboxes = {" + parts.sandboxes + "},\n"
           "  flash_load_size_kb = 16,\n" + parts.root + "\n}\n";
}

GeneratorTest::GeneratorTest()
{
    if (!generator.init())
        throw std::runtime_error("generator init failed: " + generator.getLastError());
}

std::string runInEngine(TiC29SeccfgGenerator& generator, const std::string& code)
{
    lua_State* state = generator.engine().interpreter();
    const int top = lua_gettop(state);
    const std::string chunk = "local init = require('init')\n"
                              "local function base() " + flatProfile().substr(0) + " end\n" + code;
    std::string result;
    if (luaL_loadbufferx(state, chunk.data(), chunk.size(), "=test", "t") != LUA_OK
        || lua_pcall(state, 0, 1, 0) != LUA_OK)
        result = std::string("error: ") + (lua_isstring(state, -1) ? lua_tostring(state, -1) : "?");
    else
        result = lua_isstring(state, -1) ? lua_tostring(state, -1) : "(no string)";
    // The result has been copied into a std::string by now, so dropping the Lua values cannot
    // invalidate it. Restoring the old top keeps repeated runs on the same interpreter from
    // growing its stack.
    lua_settop(state, top);
    return result;
}

std::string withoutPosition(const std::string& message)
{
    if (message.rfind(kChecksPassed, 0) == 0)
        return kChecksPassed;
    static const std::regex position(R"(\[string "init"\]:\d+: )");
    return std::regex_replace(message, position, "", std::regex_constants::format_first_only);
}

static std::string hexText(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

static std::vector<uint8_t> crcRegions(const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> out;
    // Each pair is a half-open byte range, from included and to excluded, and the ranges are
    // joined in the order the reader lists them.
    for (const auto& [from, to] : seccfg::imageCrcRegions())
        out.insert(out.end(), image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(to));
    return out;
}

// zlib.crc32 over each block's CRC regions, each run continuing from the previous result.
std::vector<uint32_t> zlibChain(const std::vector<std::vector<uint8_t>>& images)
{
    // c carries over from one argument to the next, so the second printed value covers images 1
    // and 2 and the third covers images 1 to 3.
    std::string command = "/usr/bin/python3 -c 'import sys, zlib\nc = 0\nfor h in sys.argv[1:]:\n"
                          "  c = zlib.crc32(bytes.fromhex(h), c); print(c)'";
    for (const auto& image : images)
        command += " " + hexText(crcRegions(image));
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run python3");
    std::vector<uint32_t> out;
    char line[64] = {};
    while (fgets(line, sizeof line, pipe))
        out.push_back(static_cast<uint32_t>(std::stoul(line)));
    if (pclose(pipe) != 0)
        throw std::runtime_error("python3 zlib failed");
    return out;
}
