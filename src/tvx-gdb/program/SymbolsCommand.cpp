// tvx-gdb symbols: the symbol table of an ELF file as a text table or the "result" of the document.
#include "tvx-gdb/program/TvxGdbCommands.h"
#include "tvx-gdb/program/TvxGdbReport.h"

#include "image/ElfData.h"

#include <boost/format.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <iostream>
#include <vector>

namespace po = boost::program_options;

namespace tvxgdb
{

namespace
{

// Returns the status it was given so that callers can report and leave in one statement. The null
// payload keeps "result" out of the document.
int failSymbols(int status, const std::string& message, bool json)
{
    writeErrorLine(message);
    if (json)
        writePayloadDocument(status, message, nullptr);
    return status;
}

// The JSON form of one symbol, shared by the single lookup and the listing. Addresses become plain
// unsigned numbers, so 0x8000 is written as 32768.
boost::json::object symbolObject(const ElfData::ElfSymbol& symbol)
{
    boost::json::object object;
    object["name"] = symbol.name;
    object["address"] = static_cast<std::uint64_t>(symbol.address);
    object["size"] = static_cast<std::uint64_t>(symbol.size);
    object["is_function"] = symbol.isFunction;
    object["is_global"] = symbol.isGlobal;
    return object;
}

// Header and rows repeat the same column widths, so a change to one format string needs the same
// change in the other.
void printSymbolRows(const std::vector<ElfData::ElfSymbol>& symbols)
{
    std::cout << boost::format("%1$-10s %2$8s  %3$-8s  %4$-7s  %5$-32s %6%") % "Address" % "Size" % "Kind" %
                     "Binding" % "Name" % "Type"
              << '\n';
    // The address is padded to eight hex digits, which with "0x" fills the header's ten columns:
    // 0x5D00A prints as 0x0005D00A. A name longer than 32 characters is not cut; it pushes the
    // rest of its row to the right.
    for (const auto& symbol : symbols)
        std::cout << boost::format("0x%1$08X %2$8d  %3$-8s  %4$-7s  %5$-32s %6%") % symbol.address % symbol.size %
                         (symbol.isFunction ? "function" : "data") % (symbol.isGlobal ? "global" : "local") %
                         symbol.name % ""
                  << '\n';
    std::cout.flush();
}

} // namespace

// Either looks up one symbol or lists many, from a file that is first checked, loaded and found to
// hold symbols.
int runSymbols(const po::variables_map& options)
{
    const bool json = options["json"].as<bool>();
    // Must precede the first failSymbols call, since without the reservation its document is
    // silently dropped.
    if (json)
        reserveStandardOutput();
    if (!options.count("elf"))
        return failSymbols(kUsage, "No file given. Pass the ELF file whose symbols are to be listed.", json);
    if (options.count("name") && options.count("filter"))
        return failSymbols(kUsage, "Specify either --name for one symbol or --filter for a listing, not both.",
                           json);
    const std::string path = options["elf"].as<std::string>();
    std::string error;
    // A missing path or a directory is a usage error here, whereas a regular file that ElfData
    // cannot load is a failure below.
    if (!checkSymbolFile(path, error))
        return failSymbols(kUsage, error, json);
    ElfData elf;
    if (!elf.load(boost::filesystem::path(path)))
        return failSymbols(kFailure, (boost::format("Unable to read '%1%'. %2%") % path % elf.mLastError).str(), json);
    std::vector<ElfData::ElfSymbol> all;
    // Fetches the whole table, local symbols included, just to tell a file without symbols from a
    // filter that matches nothing. The latter succeeds with an empty listing.
    elf.getSymbols("", false, all);
    if (all.empty())
        return failSymbols(kFailure, (boost::format("The file '%1%' holds no symbol table.") % path).str(), json);

    // This branch returns before --limit and --all are read, so they have no effect on a lookup by
    // name.
    if (options.count("name"))
    {
        ElfData::ElfSymbol symbol;
        if (!elf.getSymbol(options["name"].as<std::string>(), symbol))
            return failSymbols(kFailure, elf.mLastError, json);
        // The lookup reports a single "symbol" object, while the listing reports a "symbols"
        // array.
        if (json)
            writePayloadDocument(kSuccess, "", boost::json::object{{"file", path}, {"symbol", symbolObject(symbol)}});
        else
            printSymbolRows({symbol});
        return kSuccess;
    }

    const std::string filter = options.count("filter") ? options["filter"].as<std::string>() : "";
    const int limit = options["limit"].as<int>();
    // Rejected before the cast to std::size_t below, where a negative value would turn into a huge
    // count.
    if (limit < 0)
        return failSymbols(kUsage, "The --limit option takes a count of zero or more.", json);
    std::vector<ElfData::ElfSymbol> listed;
    elf.getSymbols(filter, !options["all"].as<bool>(), listed);
    // Taken before the cut so that the report can tell how much was left out. With 120 matches and
    // a limit of 50, total stays 120, 50 are listed and "truncated" is true; a limit of 0 keeps
    // all 120.
    const std::size_t total = listed.size();
    if (limit > 0 && static_cast<std::size_t>(limit) < total)
        listed.resize(static_cast<std::size_t>(limit));
    if (json)
    {
        boost::json::array symbols;
        for (const auto& symbol : listed)
            symbols.push_back(symbolObject(symbol));
        boost::json::object result;
        result["file"] = path;
        result["total"] = static_cast<std::uint64_t>(total);
        result["truncated"] = listed.size() < total;
        result["symbols"] = std::move(symbols);
        writePayloadDocument(kSuccess, "", result);
        return kSuccess;
    }
    printSymbolRows(listed);
    if (listed.size() < total)
        std::cout << boost::format("%1% of %2% symbols shown; raise --limit for more.") % listed.size() % total << '\n'
                  << std::flush;
    return kSuccess;
}

} // namespace tvxgdb
