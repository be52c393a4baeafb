/*
 * Loads an image file into a new ProgData by picking a reader from the extension and, for object
 * files, from the first four bytes. Each reader is a local object that loads the path and exposes
 * its result as mProgData, which copyOfImage() takes over once loading has succeeded. Failures go
 * through failure(), which pairs the text with an empty pointer. On success `error` is not
 * written, so callers should test the pointer, not the text.
 */
#include "image/ProgData.h"

#include "image/CoffData.h"
#include "image/ElfData.h"
#include "image/HexData.h"
#include "image/TiBootData.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <array>
#include <fstream>
#include <locale>

namespace {

// The result includes the leading dot. Only this copy is lowered; the readers receive the path as
// given.
std::string lowerCaseExtension(const boost::filesystem::path& path)
{
    std::string extension = path.extension().string();
    const std::locale locale;
    for (char& c : extension)
        c = std::tolower(c, locale);
    return extension;
}

// The copy is made only after a successful load, so a failure never yields a partial image. The reader
// is dropped right after, so its segments, most of the memory a large file takes, move instead.
template <class Reader>
boost::shared_ptr<ProgData> copyOfImage(Reader& reader)
{
    // The segments are taken out before the copy constructor runs, so it duplicates only the
    // remaining fields. The reader's image is left without segments.
    ProgData::SegmentMap segments;
    segments.swap(reader.mProgData->mSegments);
    auto image = boost::make_shared<ProgData>(*reader.mProgData);
    image->mSegments.swap(segments);
    return image;
}

boost::shared_ptr<ProgData> failure(std::string& error, const std::string& text)
{
    error = text;
    return {};
}

} // namespace

boost::shared_ptr<ProgData> ProgData::getFromBinaryFile(boost::filesystem::path path, std::string& error)
{
    const std::string extension = lowerCaseExtension(path);
    if (extension == ".out" || extension == ".elf")
    {
        // The inner scope closes the file before a reader is given the same path.
        std::array<char, 4> magic{};
        {
            std::ifstream file(path.string(), std::ios::binary);
            if (!file)
                return failure(error, "Unable to open file.");
            // Fails for a file shorter than four bytes, so such a file reaches neither reader.
            if (!file.read(magic.data(), magic.size()))
                return failure(error, "Unable to read file header.");
        }
        if (magic == std::array<char, 4>{0x7F, 'E', 'L', 'F'})
        {
            ElfData elf;
            if (!elf.load(path))
                return failure(error, boost::str(boost::format("Unable to decode ELF. %1%.") % elf.mLastError));
            return copyOfImage(elf);
        }
        CoffData coff;
        if (!coff.load(path))
            return failure(error, boost::str(boost::format("Unable to decode COFF. %1%.") % coff.mLastError));
        return copyOfImage(coff);
    }
    if (extension == ".hex")
    {
        TiBootData boot(true, 2);
        if (!boot.load(path))
            return failure(error, "Unsupported hex file.");
        return copyOfImage(boot);
    }
    return failure(error, "File not supported.");
}

boost::shared_ptr<ProgData> ProgData::getFromHexFile(boost::filesystem::path path, bool littleEndian, int lauInBytes,
                                           std::string& error)
{
    if (lowerCaseExtension(path) != ".hex")
        return failure(error, "File not supported.");
    HexData hex(littleEndian, lauInBytes);
    if (!hex.load(path))
        return failure(error, boost::str(boost::format("Unable to decode HEX. %1%.") % hex.mLastError));
    return copyOfImage(hex);
}
