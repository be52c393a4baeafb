// The job parameters: every member of the wrong kind, the refusals, and what the settings change.
#include "loaders/loader/modbus_loader/ModbusDevicePeer.h"

#include <gmock/gmock.h>

using namespace modbustest;

namespace {

// Each row makes one setParameter call on a new loader and checks the result and the text it
// leaves. A known text is put there first, so a call that leaves the message alone can be told
// from one that sets or clears it.
TEST(ModbusLoaderParameters, RefusalsAndAcceptances)
{
    // The text a refused image leaves, for the calls that must not change it.
    const std::string kEarlier = "Unable to process binary data";
    // Some neighbouring rows differ on purpose. A baud-rate list with a text or a fraction in it
    // is refused, but an object in place of the list is ignored. A run mode that is a number out
    // of range gets a text of its own, even with twenty digits, while "abc" and an empty value
    // fail and leave the earlier text. The OTP mask has 17 entries with only the last one true,
    // just past the limit of 16.
    const struct
    {
        std::string name;
        // The whole JSON text for "global", "chip" and "settings", but a bare number for "runmode"
        // and "final-stage".
        std::string value;
        bool ok;
        std::string message; // after the call; kEarlier when unchanged
    } cases[] = {
        {"global", "not json", false, "JSON parse error."},
        {"global", "[1]", false, "JSON parse error."},
        {"global", "{}", false, "Global expected."},
        {"global", R"({"global":1})", false, "JSON parse error."},
        {"global", R"({"global":[]})", false, "JSON parse error."},
        {"global", R"({"global":{}})", true, kEarlier},
        {"global", R"({"global":{"target_access":1}})", false, "Expecting object for target access."},
        {"global", R"({"global":{"target_access":{"module":"NoSuchModule"}}})", false,
         "Unable to load the target access module."},
        {"global", R"({"global":{"sector_mask":true}})", false, "Expecting array for 'image_erasable_sector_mask'"},
        {"global", R"({"global":{"sector_mask":[[true],[true]]}})", false, "Only single erase vector supported."},
        {"global", R"({"global":{"sector_mask":[1]}})", false, "Expecting array."},
        {"global", R"({"global":{"sector_mask":[[1]]}})", false, "Expecting boolean."},
        {"global", R"({"global":{"image_erasable_sector_mask":"x"}})", false,
         "Expecting array for 'image_erasable_sector_mask'"},
        {"global",
         R"({"global":{"image_otp_sector_mask":[[false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,true]]}})",
         false, "Only up to 16 OTP sectors supported."},
        {"chip", "1", false, "JSON parse error."},
        {"chip", "{}", false, "No chip object."},
        {"chip", R"({"chip":"x"})", false, "JSON parse error."},
        {"chip", xbltest::chipJson(), true, kEarlier},
        {"settings", "x", false, "JSON parse error."},
        {"settings", "{}", false, "Settings expected."},
        {"settings", R"({"settings":[]})", false, "JSON parse error."},
        {"settings", R"({"settings":"x"})", false, "JSON parse error."},
        {"settings", R"({"settings":{"baudrate":[9600,"x"]}})", false, "JSON parse error."},
        {"settings", R"({"settings":{"baudrate":[9600.5]}})", false, "JSON parse error."},
        {"settings", R"({"settings":{"ping_spacing_ms":0}})", false, "Invalid value for 'ping_spacing_ms'."},
        {"settings", R"({"settings":{"ping_spacing_ms":-5}})", false, "Invalid value for 'ping_spacing_ms'."},
        // Members of other kinds are ignored.
        {"settings", R"({"settings":{"loadnode":"4","baudrate":{},"ping_spacing_ms":[1],"custom_function_code":true}})",
         true, kEarlier},
        {"settings", R"({"settings":{"loadnode":1.5,"custom_function_code":null,"unknown":1}})", true, kEarlier},
        {"runmode", "1", true, kEarlier},
        {"runmode", "+0", true, kEarlier},
        {"runmode", "-0", true, kEarlier},
        {"runmode", "2", false, "Run mode not supported."},
        {"runmode", "-1", false, "Run mode not supported."},
        {"runmode", "99999999999999999999", false, "Run mode not supported."},
        {"runmode", "abc", false, kEarlier},
        {"runmode", "", false, kEarlier},
        {"final-stage", "1", true, kEarlier},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + c.value);
        // Built anew for each row, so that no setting accepted by one row can affect the next.
        ModbusLoader loader;
        // Leaves kEarlier as the message. ASSERT is used because without this refusal the
        // comparison below would prove nothing.
        ASSERT_FALSE(loader.setProgData(nullptr));
        EXPECT_EQ(loader.setParameter(c.name, c.value), c.ok);
        // Checked for accepted calls as well: success must not touch the message either.
        EXPECT_EQ(loader.getMessage(), c.message);
    }
}

// Members of every kind in every place never crash and give a yes or a no with a text.
TEST(ModbusLoaderParameters, MembersOfEveryKind)
{
    // One value of each JSON kind, with some variants that reach deeper checks: 2147483648 is one
    // more than a signed 32-bit integer holds, and the nested arrays have the shape of a sector
    // mask with a right and a wrong element.
    const std::vector<std::string> kinds = {"null", "true", "1", "-1", "2147483648", "1.5", "\"x\"", "[]", "[1]",
                                            "[[true]]", "[[1]]", "{}", "{\"a\":1}"};
    // With 13 kinds, the three names give 39 documents where the value replaces the whole object,
    // and the eight members give 104 more. "chip" lists no members, so it is tried only as a
    // whole.
    const std::vector<std::pair<std::string, std::vector<std::string>>> places = {
        {"global", {"target_access", "sector_mask", "image_erasable_sector_mask", "image_otp_sector_mask"}},
        {"settings", {"loadnode", "baudrate", "ping_spacing_ms", "custom_function_code"}},
        {"chip", {}},
    };
    for (const auto& [name, members] : places)
    {
        for (const auto& kind : kinds)
        {
            {
                ModbusLoader loader;
                // Either answer will do here, since the table above fixes the exact ones. Only a
                // refusal is held to something: it must leave a text. For "global" and the kind
                // [1] the document is {"global":[1]}.
                if (!loader.setParameter(name, "{\"" + name + "\":" + kind + "}"))
                {
                    EXPECT_FALSE(loader.getMessage().empty()) << name << " " << kind;
                }
            }
            for (const auto& member : members)
            {
                ModbusLoader loader;
                // The same one level down, with the member alone in its object:
                // {"settings":{"baudrate":[1]}}.
                if (!loader.setParameter(name, "{\"" + name + "\":{\"" + member + "\":" + kind + "}}"))
                {
                    EXPECT_FALSE(loader.getMessage().empty()) << member << " " << kind;
                }
            }
        }
    }
}

} // namespace
