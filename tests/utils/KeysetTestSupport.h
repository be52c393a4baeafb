#pragma once

#include <botan/auto_rng.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Keysets taken apart and put together by hand in tests, through the token functions of the product and
// Botan's Base64, so that a test can change one part and leave the rest as the writer made it.
namespace keysettest {

struct Envelope
{
    std::string saltText; // the "salt" member as written
    std::string dataText; // the "data" member as written
    std::vector<uint8_t> salt;
    std::vector<uint8_t> token;
};

// The envelope of the keyset at `path`; throws when it is not one.
Envelope readEnvelope(const std::string& path);

// A compact envelope with these member texts.
std::string envelopeText(const std::string& saltText, const std::string& dataText);
// The "data" text of a token: Base64 of the token's URL-safe Base64 text.
std::string dataTextOf(const std::vector<uint8_t>& token);
std::string base64(const std::vector<uint8_t>& bytes);

// The decrypted inner document of the keyset at `path`; throws when it does not open.
std::string innerDocument(const std::string& path, const std::string& password);

// A generator that runs `race` once, before the first bytes it gives: in a keyset's creation, after the
// existence check and before the file is created.
class RacingRandom final : public Botan::RandomNumberGenerator
{
public:
    explicit RacingRandom(std::function<void()> race) : mRace(std::move(race)) {}

    void randomize(uint8_t output[], size_t length) override
    {
        if (mRace)
            std::exchange(mRace, nullptr)();
        mSystem.randomize(output, length);
    }
    bool accepts_input() const override { return false; }
    void add_entropy(const uint8_t[], size_t) override {}
    std::string name() const override { return "racing"; }
    void clear() override {}
    bool is_seeded() const override { return true; }

private:
    std::function<void()> mRace;
    Botan::AutoSeeded_RNG mSystem;
};

// In a child process: writes beyond `bytes` fail (with EFBIG) instead of ending the process.
void limitFileSize(size_t bytes);

// Upper-case hexadecimal, two digits a byte.
std::string hex(const std::vector<uint8_t>& bytes);

} // namespace keysettest
