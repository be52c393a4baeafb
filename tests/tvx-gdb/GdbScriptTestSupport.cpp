/*
 * Runs scripts in a GdbScript host and links small 32-bit ELF files for tests. A test makes a
 * host, passes it to run for each script, then reads the JSON result from the same host through
 * emitted. The link functions run assembler and linker in a caller's TemporaryDirectory, so the
 * paths they return are good only while that object lives.
 */
#include "GdbScriptTestSupport.h"

#include "tvx-gdb/GdbClient.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace gdb_script_support
{

std::unique_ptr<GdbScript> makeHost(const std::vector<std::string>& moduleDirectories)
{
    return std::make_unique<GdbScript>(moduleDirectories, TVX_BIN_DIR);
}

Outcome run(GdbScript& host, const std::string& source, std::shared_ptr<GdbClient> client)
{
    Outcome outcome;
    // The host outlives a run, so an earlier message would otherwise show up in this outcome.
    host.errorMessage.clear();
    outcome.status = host.runScript(std::move(client), source);
    outcome.message = host.errorMessage;
    outcome.traceback = host.traceback;
    return outcome;
}

std::string emitted(const GdbScript& host)
{
    // A JSON null result gives "null", which stays distinct from no result at all.
    return host.hasResult ? boost::json::serialize(host.result) : "<none>";
}

TemporaryDirectory::TemporaryDirectory()
    : mDirectory(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("gdb-script-%%%%%%%%"))
{
    boost::filesystem::create_directories(mDirectory);
}

TemporaryDirectory::~TemporaryDirectory()
{
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(mDirectory, ignored);
}

void TemporaryDirectory::write(const std::string& name, const std::string& text) const
{
    std::ofstream out((mDirectory / name).string(), std::ios::binary);
    out << text;
}

std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    // A non-zero exit status discards even the output already read.
    return ::pclose(pipe) == 0 ? output : std::string();
}

namespace
{

void runOrThrow(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

} // namespace

boost::filesystem::path linkProgramElf(const TemporaryDirectory& directory)
{
    const std::string data = std::string(TVX_TEST_DATA_DIR) + "/elf/";
    // Each command gets a shell of its own, so the cd has to be repeated in front of every one.
    const std::string at = "cd '" + directory.directory().string() + "' && ";
    for (const char* name : {"program", "helper_a", "helper_b"})
        runOrThrow(at + "as --32 -o " + name + ".o '" + data + name + ".s'");
    // --emit-relocs keeps the relocations in the linked file.
    runOrThrow(at + "ld -m elf_i386 -n --emit-relocs --unresolved-symbols=ignore-all -T '" + data +
               "image.ld' -o program.elf program.o helper_a.o helper_b.o");
    return directory.path("program.elf");
}

boost::filesystem::path linkMainAt(const TemporaryDirectory& directory, unsigned int address)
{
    directory.write("main.s", "    .text\n    .globl main\n    .type main, @function\nmain:\n"
                              "    .fill 16, 1, 0x90\n    .size main, 16\n");
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", address);
    const std::string at = "cd '" + directory.directory().string() + "' && ";
    runOrThrow(at + "as --32 -o main.o main.s");
    // main opens .text, so -Ttext places it exactly: address 4096 becomes "0x1000".
    runOrThrow(at + "ld -m elf_i386 -n -e main -Ttext=" + text + " -o main.elf main.o");
    return directory.path("main.elf");
}

} // namespace gdb_script_support
