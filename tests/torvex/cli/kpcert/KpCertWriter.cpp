// Builds a single key-provisioning certificate for a test that runs it under a faked clock:
// kp_cert_writer <TI FEK public key> <signing key PKCS#8> <output>.
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace {

template <typename Container> bool readAll(const char* path, Container& bytes)
{
    std::ifstream file(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return static_cast<bool>(file) || file.eof();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    std::vector<uint8_t> fek;
    cli::KpCertificateBuilder::SecretBytes key;
    if (!readAll(argv[1], fek) || !readAll(argv[2], key))
        return 2;
    cli::KpCertificateBuilder builder;
    const cli::KpFieldOptions programmed{1, 0, 0, 0};
    builder.setKeyCount(1, programmed);
    builder.setKeyRevision(1, programmed);
    if (!builder.setTiFek(fek) || !builder.setSigningKeyBytes(key, {}) || !builder.build())
    {
        std::cerr << builder.getMessage() << '\n';
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(builder.getCertificate().data()),
              static_cast<std::streamsize>(builder.getCertificate().size()));
    return out ? 0 : 1;
}
