#include "torvex/server/BrowserRefusal.h"

#include <gtest/gtest.h>

namespace {

struct RefusalCase
{
    const char* name;
    RequestOrigin request;
    bool loopbackBind;
    unsigned status; // 0: served
};

RequestOrigin post(std::optional<std::string> contentType)
{
    RequestOrigin request;
    request.isPost = true;
    request.host = "127.0.0.1:8080";
    request.contentType = std::move(contentType);
    return request;
}

RequestOrigin with(RequestOrigin request, std::optional<std::string> origin, std::optional<std::string> site,
    std::optional<std::string> host)
{
    request.origin = std::move(origin);
    request.secFetchSite = std::move(site);
    request.host = std::move(host);
    return request;
}

const RequestOrigin kGet{};
const std::string kJson = "application/json";

class BrowserRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(BrowserRefusal, RefusesWhatAPageCouldSend)
{
    const RefusalCase& c = GetParam();
    const auto refusal = refuseBrowserRequest(c.request, c.loopbackBind);
    if (c.status == 0)
    {
        EXPECT_FALSE(refusal) << refusal->text;
        return;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->text, c.status == 403 ? "Refused: requests from web pages are not served."
                                             : "Send the JSON-RPC request as Content-Type: application/json.");
}

INSTANTIATE_TEST_SUITE_P(Requests, BrowserRefusal,
    ::testing::Values(
        RefusalCase{"JsonPost", post(kJson), true, 0},
        RefusalCase{"JsonWithCharset", post("Application/JSON ; charset=utf-8"), true, 0},
        RefusalCase{"TextPlainPost", post("text/plain"), true, 415},
        RefusalCase{"FormPost", post("application/x-www-form-urlencoded"), true, 415},
        RefusalCase{"MultipartPost", post("multipart/form-data; boundary=x"), true, 415},
        RefusalCase{"UntypedPost", post(std::nullopt), true, 415},
        RefusalCase{"JsonLookalike", post("application/json-seq"), true, 415},
        RefusalCase{"OriginOnJson", with(post(kJson), "http://evil.example", std::nullopt, "127.0.0.1:8080"), true, 403},
        RefusalCase{"NullOrigin", with(post(kJson), "null", std::nullopt, "127.0.0.1"), true, 403},
        RefusalCase{"OriginBeforeMediaType", with(post("text/plain"), "http://a", std::nullopt, "localhost"), true, 403},
        RefusalCase{"CrossSiteGet", with(kGet, std::nullopt, "cross-site", std::nullopt), true, 403},
        RefusalCase{"SameSiteGet", with(kGet, std::nullopt, "same-site", std::nullopt), true, 403},
        RefusalCase{"TypedAddressGet", with(kGet, std::nullopt, "none", "localhost:8080"), true, 0},
        RefusalCase{"SameOriginGet", with(kGet, std::nullopt, "same-origin", "127.0.0.1:8080"), true, 0},
        RefusalCase{"PlainGet", kGet, true, 0},
        RefusalCase{"RebindingHost", with(kGet, std::nullopt, std::nullopt, "evil.example:8080"), true, 403},
        RefusalCase{"RebindingHostOnPost", with(post(kJson), std::nullopt, std::nullopt, "evil.example"), true, 403},
        RefusalCase{"ForeignHostOffLoopback", with(post(kJson), std::nullopt, std::nullopt, "evil.example"), false, 0},
        RefusalCase{"OriginOffLoopback", with(post(kJson), "http://evil.example", std::nullopt, "10.0.0.2"), false, 403}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(LoopbackHost, NamesAndAddressesOfThisMachine)
{
    for (const char* host : {"localhost", "LocalHost:8080", "127.0.0.1", "127.0.0.1:80", "127.1.2.3:9", "[::1]",
             "[::1]:8080"})
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"", "evil.example", "localhost.evil.example", "10.0.0.1:8080", "[::1", "[::1]x",
             "[fe80::1]:80", "0.0.0.0", "127.0.0.1.evil.example"})
        EXPECT_FALSE(isLoopbackHost(host)) << host;
}

} // namespace
