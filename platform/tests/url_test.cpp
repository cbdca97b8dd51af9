/*
 * Checks that parse lower-cases the scheme and host, turns an international host into its ASCII
 * form and builds an origin, and that it refuses text that is not an absolute address.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

using platform::url::parse;

TEST(Url, ParsesAndNormalizes) {
    struct Case {
        std::string_view text;
        std::string_view scheme, host;
        std::optional<unsigned> port;
        std::string_view origin;
    };
    // Here 443 with https and 80 with http drop out of the origin while port still holds them,
    // 8080 and 8554 stay, and user, path, query and fragment never appear in it.
    const Case cases[] = {
        {"HTTPS://Example.COM:443/a/b?q=1#f", "https", "example.com", 443, "https://example.com"},
        {"http://example.com:8080", "http", "example.com", 8080, "http://example.com:8080"},
        {"http://user:pw@[::1]:80/x", "http", "[::1]", 80, "http://[::1]"},
        {"https://bücher.example/", "https", "xn--bcher-kva.example", std::nullopt, "https://xn--bcher-kva.example"},
        {"rtsp://cam.local:8554/stream", "rtsp", "cam.local", 8554, "rtsp://cam.local:8554"},
    };
    for (const auto& c : cases) {
        const auto url = parse(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->origin(), c.origin) << c.text;
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteAddress) {
    for (const std::string_view text : {"", "example.com", " https://example.com", "https://exa mple.com", "::"}) {
        EXPECT_FALSE(parse(text)) << "'" << text << "'";
    }
}

}  // namespace
