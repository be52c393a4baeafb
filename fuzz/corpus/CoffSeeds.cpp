// Writes the TI COFF seeds with the test suite's COFF builder (no outside tool writes TI COFF); see
// make-seeds.sh for the command.
#include "CoffTestBuilder.h"

#include <fstream>
#include <string>

namespace {

void write(const std::string& path, const cofftest::CoffFile& file)
{
    const auto bytes = file.build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : ".";
    cofftest::CoffFile program;
    program.optionalHeader = true;
    program.entryPoint = 0x8000;
    program.sections.push_back({".text", 0x8000, 0x20, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
    program.sections.push_back({".econst", 0x9000, 0x40, 0, cofftest::textUnits("{\"chip\":\"F28004x\"}")});
    program.symbols.push_back({"_KxNote_chip", 0x9000, 2});
    program.symbols.push_back({"_main", 0x8000, 1});
    write(folder + "/program-with-note", program);

    cofftest::CoffFile old;
    old.version = 0xC1;
    old.sections.push_back({"ramfuncs", 0x3F8000, 0x20, 0, {0xAA, 0x55, 0x01, 0x02}});
    write(folder + "/version-c1", old);
    return 0;
}
