/*
 * Makes ELF and raw binary images in a uniquely named temporary directory, either with external
 * tools run through the shell or with the image model's own ELF writer. Commands run inside that
 * directory and use bare file names, while the C++ code reaches the same files through path(). A
 * failed tool or writer becomes a std::runtime_error with its message. Returned paths are valid
 * only while the object lives, since its destructor removes the directory.
 */
#include "GdbImageFiles.h"

#include "image/ElfData.h"
#include "image/ProgData.h"
#include "utils/SubprocessRunner.h"

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace gdb_image_files
{

ImageDirectory::ImageDirectory()
    : mDirectory(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("gdb-images-%%%%%%%%"))
{
    boost::filesystem::create_directories(mDirectory);
}

ImageDirectory::~ImageDirectory()
{
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(mDirectory, ignored);
}

void ImageDirectory::run(const std::string& command) const
{
    subprocess::SubprocessRunner::Result result;
    if (!subprocess::SubprocessRunner::run("/bin/sh", {"-c", command}, "", 60000, result, nullptr,
                                           mDirectory.string()) ||
        result.timedOut || result.exitCode != 0)
        throw std::runtime_error("failed: " + command + "\n" + result.stderrText);
}

boost::filesystem::path ImageDirectory::randomSegmentElf(const std::string& name, std::uint32_t start,
                                                         bool wordUnits, std::vector<std::uint8_t>& bytes) const
{
    // The end address is exclusive, so start 0x8000 gives the range 0x8000 to 0x8064, exactly 100
    // bytes.
    run((boost::format("srec_cat -generate 0x%1$x 0x%2$x -random -o %3%.hex -Intel") % start % (start + 100) % name)
            .str());
    run((boost::format("objcopy -I ihex -O elf32-i386 --rename-section .sec1=.text,alloc,load,contents %1%.hex "
                       "%1%.o && ld -m elf_i386 -n -Ttext=0x%2$x -e 0x%3$x -o %1%.elf %1%.o && "
                       "objcopy -O binary %1%.elf %1%.bin") %
         name % start % (start + 4))
            .str());
    // The machine number is the 16-bit field at offset 18 of the ELF header, low byte first: octal
    // 215 is 141. conv=notrunc keeps the rest of the file. The patch comes last, after ld and
    // objcopy have handled the file as i386.
    if (wordUnits)
        run("printf '\\215\\000' | dd of=" + name + ".elf bs=1 seek=18 count=2 conv=notrunc status=none");
    // The expected bytes come from objcopy's binary output and not from the code under test.
    std::ifstream binary(path(name + ".bin").string(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(binary), std::istreambuf_iterator<char>());
    return path(name + ".elf");
}

boost::filesystem::path ImageDirectory::writtenElf(const std::string& name, ProgData& image) const
{
    ElfData elf(image);
    if (!elf.save(path(name + ".elf")))
        throw std::runtime_error("ELF writer failed: " + elf.mLastError);
    return path(name + ".elf");
}

} // namespace gdb_image_files
