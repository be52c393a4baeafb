// The recipes shipped in scripts/: each states its effect first and runs on the simulator through
// `script --json -e "require '<name>'"`, with its inputs as globals set before, and emits its result.
#include "TvxGdbStage.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>

namespace tvx_gdb_recipes_cases
{
namespace
{

using namespace tvx_gdb_program;

// Every recipe gets a port and a server of its own, so registers, memory and simulator settings
// made for one cannot reach the next.
TEST(TvxGdbRecipes, EachRunsOnTheSimulatorAndEmits)
{
    // Results hold decimal numbers where the set-up uses hex: 0x8010 comes back as 32784. In the
    // inspect row the bytes 1, 2, 3, 4 form the little-endian word 0x04030201, which is 67305985,
    // and 5 to 8 form 0x08070605, which is 134678021.
    const struct
    {
        // Serves both as the file name under scripts/ and as the module name given to require.
        std::string name;
        std::string configuration;
        // Globals and set-up before the require.
        std::string before;
        // The result, compact JSON with the members sorted by name.
        std::string result;
    } recipes[] = {
        {"status_29h85x", "Sim29_JTAG", "gdb.write_register('PC', 0x8000)",
         R"({"registers":{"DSTS":0,"ESTS":0,"PC":32768,"RPC":0},"state":"halted"})"},
        {"status_28x", "Sim28_JTAG", "gdb.write_register('SP', 0x400)",
         R"({"registers":{"ACC":0,"IER":0,"IFR":0,"PC":0,"RPC":0,"SP":1024,"ST0":0,"ST1":0},"state":"halted"})"},
        {"runto_29h85x", "Sim29_JTAG", "gdb.remote_command('set sim-stop-after 50') address = 0x8010",
         R"({"pc":32784,"reached":true,"state":"breakpoint"})"},
        {"watch_29h85x", "Sim29_JTAG", "gdb.remote_command('set sim-stop-after 50') address = 0x2000",
         R"({"hit":true,"pc":0,"state":"halted","watch_address":8192,"watch_kind":"access","watch_pc":0})"},
        {"watchwrite_29h85x", "Sim29_JTAG", "gdb.remote_command('set sim-stop-after 50') address = 0x2000",
         R"({"hit":true,"pc":0,"state":"halted","watch_address":8192,"watch_kind":"write","watch_pc":0})"},
        {"watch_28x", "Sim28_JTAG", "gdb.remote_command('set sim-stop-after 50') address = 0x100",
         R"({"hit":true,"pc":0,"state":"halted","watch_address":256,"watch_kind":"access","watch_pc":0})"},
        {"inspect_29h85x", "Sim29_JTAG", "gdb.write_memory(0x2000, {1, 2, 3, 4, 5, 6, 7, 8}) address = 0x2000 count = 2",
         R"({"address":8192,"values":[67305985,134678021],"width":4})"},
    };
    for (const auto& recipe : recipes)
    {
        SCOPED_TRACE(recipe.name);
        // The file is read as shipped, since the effect line is a Lua comment and leaves no trace
        // in a run.
        const std::string source = readWholeFile(stage().directory() + "/scripts/" + recipe.name + ".lua");
        EXPECT_EQ(source.rfind("-- Effect: ", 0), 0u) << source;
        PortReservation port;
        // The set-up and the require form one script, so globals such as address and count are in
        // place when the recipe's code runs.
        const TvxGdbRun run =
            runTvxGdb({"script", "--json", "--server-cmd", serverCommand(port.port(), recipe.configuration), "-e",
                       recipe.before + "\nrequire '" + recipe.name + "'"});
        ASSERT_EQ(run.status, 0) << run.err;
        const boost::json::value document = documentOf(run);
        ASSERT_TRUE(document.is_object()) << run.out;
        // A copy, because the document is const and the result is reshaped before it is compared.
        boost::json::value result = document.at("result");
        // The status document is the server's, checked by its own tests: only its state here.
        if (result.as_object().contains("status"))
        {
            // The state is lifted out before its parent is erased: a status object whose state is
            // halted leaves just "state":"halted" in the result.
            result.as_object()["state"] = result.at("status").at("state");
            result.as_object().erase("status");
        }
        // Members sorted, since a Lua table has no order of its own.
        EXPECT_EQ(sortedJson(result), recipe.result);
    }
}

TEST(TvxGdbRecipes, InspectReadsASymbolOfTheElfFile)
{
    const std::string directory = stage().makeDirectory("recipes-inspect");
    // Three words of 4 bytes with a declared size of 12. The script below sets no count, yet three
    // values are expected, in line with that size.
    std::ofstream(directory + "/table.s") << "    .data\n    .globl table\n    .type table, @object\ntable:\n"
                                             "    .long 0x11111111, 0x22222222, 0x33333333\n    .size table, 12\n";
    // Links the data at 0x2100, the address the test expects for the symbol. The final dd
    // overwrites the two bytes at offset 18, the ELF machine field, with octal 222 and 0, which is
    // 146 in little-endian order and marks the file as C29.
    ASSERT_EQ(std::system(("cd '" + directory + "' && as --32 -o table.o table.s && ld -m elf_i386 -n -Tdata=0x2100 "
                           "-e 0 -o table.elf table.o && printf '\\222\\000' | dd of=table.elf bs=1 seek=18 count=2 "
                           "conv=notrunc status=none")
                              .c_str()),
              0);
    PortReservation port;
    // The words written to the target differ from those in the file, so the result tells where the
    // values came from.
    const TvxGdbRun run = runTvxGdb({"script", "--json", "--elf", directory + "/table.elf", "--server-cmd",
                                     serverCommand(port.port()), "-e",
                                     "gdb.write_memory(0x2100, {7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0})\n"
                                     "symbol_name = 'table'\nrequire 'inspect_29h85x'"});
    ASSERT_EQ(run.status, 0) << run.err;
    const boost::json::value result = documentOf(run).at("result");
    EXPECT_EQ(result.at("symbol"), "table");
    EXPECT_EQ(result.at("address"), 0x2100);
    // 7, 8, 9 are the words in target memory; values taken from the ELF file would start with
    // 0x11111111.
    EXPECT_EQ(boost::json::serialize(result.at("values")), "[7,8,9]");
}

} // namespace
} // namespace tvx_gdb_recipes_cases
