// The parameters, the emulator hand-over and the image preparation of the CL232 loader through a debug
// probe.
#include "Cl232EmuKernel.h"

using namespace cl232emu_test;

namespace cl232emu_parameter_cases
{

// Builds a "global" text whose mask has the given size and a single true. For example, maskWith(3,
// 1) gives [[false,true,false]]. An index at or above the size would leave each entry false.
std::string maskWith(std::size_t size, std::size_t setIndex)
{
    std::string text = R"({"global":{"sector_mask":[[)";
    for (std::size_t i = 0; i < size; ++i)
        text += std::string(i ? "," : "") + (i == setIndex ? "true" : "false");
    return text + "]]}}";
}

// Lets unique_ptr end a loader through its own destroy() instead of delete. unique_ptr does not
// call its deleter for a null pointer.
struct Destroy
{
    void operator()(Cl232EmuLoader* loader) const { loader->destroy(); }
};
using LoaderHolder = std::unique_ptr<Cl232EmuLoader, Destroy>;

// Every row gets a new loader, so the message read afterwards can only come from the row's own
// text.
TEST(Cl232EmuParameters, Refusals)
{
    // The number rows lie one step outside a signed 32-bit integer: 2147483648 is 2^31 and
    // -2147483649 is one below the minimum. A missing "settings" or "global" has its own text,
    // while one of the wrong type gives the general parse error. Mode names are case-sensitive.
    // The mask rows show the largest limit being checked first: 65 entries name the limit of 64,
    // and 33 entries name 32 and not 16.
    const struct
    {
        std::string name;
        std::string value;
        std::string message;
    } cases[] = {
        {"settings", "[1]", "JSON parse error."},
        {"settings", "{", "JSON parse error."},
        {"settings", "{}", "Settings expected."},
        {"settings", R"({"settings":3})", "JSON parse error."},
        {"settings", R"({"settings":[]})", "JSON parse error."},
        {"settings", R"({"settings":{"mode":"MBL"}})", "Unknown mode."},
        {"settings", R"({"settings":{"mode":"fast"}})", "Unknown mode."},
        {"settings", R"({"settings":{"emubuf":[1,2147483648]}})", "JSON parse error."},
        {"settings", R"({"settings":{"emubuf":[-2147483649]}})", "JSON parse error."},
        {"settings", R"({"settings":{"emubuf":[1.5]}})", "JSON parse error."},
        {"settings", R"({"settings":{"emubuf":["a"]}})", "JSON parse error."},
        {"global", "{", "JSON parse error."},
        {"global", "{}", "Global expected."},
        {"global", R"({"global":3})", "JSON parse error."},
        {"global", R"({"global":{"target_access":3}})", "Expecting object for target access."},
        {"global", R"({"global":{"target_access":{"module":"NoSuchModule","params":{}}}})",
         "Unable to load the target access module."},
        {"global", R"({"global":{"sector_mask":3}})", "Expecting array for 'image_erasable_sector_mask'"},
        {"global", R"({"global":{"sector_mask":[[true],[true]]}})", "Only single erase vector supported."},
        {"global", R"({"global":{"sector_mask":[[1]]}})", "Expecting boolean."},
        {"global", maskWith(65, 0), "Only 64 sectors supported."},
        {"global", maskWith(33, 32), "Only up to 32 sectors supported."},
        // The erase request has one 16-bit word for the sector: sectors from 16 up cannot be named.
        {"global", maskWith(17, 16), "Only up to 16 sectors supported."},
        {"chip", "{}", "No chip object."},
        {"chip", R"({"chip":3})", "JSON parse error."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + c.value);
        LoaderHolder loader(new Cl232EmuLoader);
        // Whatever the loader prints while refusing a text is caught and dropped, which keeps it
        // out of the test's own output.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(loader->setParameter(c.name, c.value));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(loader->getMessage(), c.message);
    }
}

// Unknown names are accepted without reading their value, so "not json" does no harm there. Known
// settings of the wrong type as a whole, such as a number for the mode or a string for the
// mailbox, are passed over, whereas an unknown mode string or a bad mailbox element is refused.
// Sixteen sectors with the last one set is the largest mask that fits: its bit is 0x8000.
TEST(Cl232EmuParameters, AcceptedAndIgnored)
{
    LoaderHolder loader(new Cl232EmuLoader);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"runmode", "7"},
             {"final-stage", "true"},
             {"anything", "not json"},
             {"settings", R"({"settings":{"mode":5,"emubuf":"x","baudrate":["x"]}})"},
             {"global", maskWith(16, 15)},
             {"global", R"({"global":{}})"},
             {"chip", chipJson()},
         })
    {
        EXPECT_TRUE(loader->setParameter(name, value)) << name << " " << loader->getMessage();
    }
    EXPECT_EQ(loader->getMessage(), "");
}

TEST(Cl232EmuParameters, EmulatorHandleIsSharedAndMalformedTextsAreRefused)
{
    EmuAdapterHandle handle(new NullEmuAdapter);
    {
        LoaderHolder loader(new Cl232EmuLoader);
        EXPECT_TRUE(loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        // One owner is the test's handle, the other the copy the loader made from the handle whose
        // address the text carries.
        EXPECT_EQ(handle.use_count(), 2);
        // A second hand-over replaces the first.
        EXPECT_TRUE(loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        // A loader that kept both copies would bring the count to 3.
        EXPECT_EQ(handle.use_count(), 2);
        // Only a lower-case "0x" followed by lower-case hex digits will do. Refused are a bare
        // prefix, zero, a leading zero, trailing letters or blanks, a missing or upper-case
        // prefix, upper-case digits, and 17 digits, which no 64-bit pointer can hold. The text is
        // used as an address, so a malformed one has to be turned down before it is followed.
        for (const std::string text :
             {"", "0x", "0x0", "0x012", "0x12zz", "0X12", "12", " 0x12", "0x12 ", "0xABC", "0x1234567890abcdef0"})
        {
            EXPECT_FALSE(loader->setParameter("emu_adapter_ptr", text)) << text;
            EXPECT_FALSE(loader->getMessage().empty()) << text;
        }
        // A refused text leaves the shared port alone.
        EXPECT_EQ(handle.use_count(), 2);
    }
    // The loader is gone at the end of the inner block and its share with it, which leaves the
    // test as the only owner.
    EXPECT_EQ(handle.use_count(), 1);
}

class Cl232EmuImage : public Cl232EmuKernel
{
};

// The image itself takes the 33 bytes; the refusal comes from the loader, which programs 16-bit
// words and would have one byte left over. A null image has a different text, which replaces the
// earlier message.
TEST_F(Cl232EmuImage, OddBlocksAreRefusedAndNothingIsSent)
{
    auto odd = boost::make_shared<ProgData>(false, 1);
    ASSERT_TRUE(odd->addSegment(0x8000, std::vector<unsigned char>(33, 0x5A)));
    EXPECT_FALSE(loader->setProgData(odd));
    EXPECT_EQ(loader->getMessage(), "Odd number of bytes not supported.");
    EXPECT_FALSE(loader->setProgData(nullptr));
    EXPECT_EQ(loader->getMessage(), "Unable to process binary data");
}

// The new list replaces the one from configureEmu as it is read, element by element. Had the old
// two numbers stayed, there would be four and the run would end with "Emulator buffer not
// configured."
TEST_F(Cl232EmuImage, MailboxElementsBeforeARefusalStay)
{
    configureEmu(R"("mode":"mbl")", "", 16);
    // [A, B, 2^31]: refused, yet A and B were taken, so the mailbox is set up.
    EXPECT_FALSE(loader->setParameter("settings", R"({"settings":{"emubuf":[4096,8192,2147483648]}})"));
    EXPECT_EQ(loader->getMessage(), "JSON parse error.");
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    ASSERT_FALSE(parameterMessages().empty());
    EXPECT_EQ(parameterMessages()[0], R"({"param":"buffer", "value":[4096,8192]})");
}

// Mailbox numbers are read as signed 32-bit values and written as unsigned ones, so -1 becomes
// 2^32 - 1 = 4294967295, while 32768 stays as it is.
TEST_F(Cl232EmuImage, MailboxNumbersAreWrittenInUnsignedDecimal)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[32768,256]", R"({"param":"buffer", "value":[32768,256]})"},
        {"[-1,0]", R"({"param":"buffer", "value":[4294967295,0]})"},
    };
    for (const auto& [numbers, message] : cases)
    {
        SCOPED_TRACE(numbers);
        renew();
        configure(std::string(R"("mode":"mbl","emubuf":)") + numbers, "", 16);
        ASSERT_TRUE(run());
        // Stops the test before the first message is read from an empty list.
        ASSERT_FALSE(parameterMessages().empty());
        EXPECT_EQ(parameterMessages()[0], message);
    }
}

// The module is taken before the mask is looked at, so a refused mask does not undo it. "sbl"
// needs the module to unlock; the completed run with one 0xD4 shows that it is there.
TEST_F(Cl232EmuImage, MaskRefusedAfterItsModuleLoadedKeepsTheModule)
{
    configureEmu(R"("mode":"sbl")", "", 16);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(loader->setParameter("global", R"({"global":{)" + accessJson("DirectTargetAccess") +
                                                    R"(,"sector_mask":[[1]]}})"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(count(0xD4), 1u);
}

TEST_F(Cl232EmuImage, ModuleWithoutAnAnswerIsDeniedBeforeAnythingIsSent)
{
    // A challenge module has no answer to an empty challenge: its zeros are not sent as a key.
    configureEmu(R"("mode":"sbl")", accessJson("DefaultTargetAccess"), 16);
    ASSERT_TRUE(run());
    // The text is the same as for a key the kernel turns down, but here the module gave nothing to
    // send, which the missing 0xD4 shows.
    expectFailed("Security access denied.", false);
    EXPECT_EQ(count(0xD4), 0u);
}

} // namespace cl232emu_parameter_cases
