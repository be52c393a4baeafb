#pragma once

#include <cstddef>
#include <ostream>

// One line of a board-configuration file: its leading white space exactly as TI's files carry it, and the
// rest of the line.
struct TiEmuBoardLine
{
    const char* indent;
    const char* text;
};

namespace board_indent {
constexpr const char* kNone = "";
constexpr const char* kTab = "\t";
constexpr const char* k2 = "  ";
constexpr const char* k2Tab = "  \t";
constexpr const char* k3 = "   ";
constexpr const char* k4 = "    ";
constexpr const char* k5 = "     ";
constexpr const char* k6 = "      ";
constexpr const char* k7 = "       ";
constexpr const char* k8 = "        ";
constexpr const char* k10 = "          ";
} // namespace board_indent

template <std::size_t N>
void writeBoardLines(std::ostream& out, const TiEmuBoardLine (&lines)[N])
{
    for (const TiEmuBoardLine& line : lines)
        out << line.indent << line.text << '\n';
}
