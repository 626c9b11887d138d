#include "api_manager/url.hpp"
#include "api_manager/http_client.hpp"

#include <gtest/gtest.h>

namespace url = corvane_core::url;

TEST(UrlParser, SerialisesAsTheUrlStandardDoes) {
    const struct {
        const char* input;
        const char* serialised;
    } cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"HTTPS://api.corvane.example:443/x", "https://api.corvane.example/x"},
        {"https://api.corvane.example:8443/", "https://api.corvane.example:8443/"},
        {"http://a.example:80/", "http://a.example/"},
        {"https://a.example:/", "https://a.example/"},
        {"https://a.example:0443/", "https://a.example/"},
        {"https://user:pass@host.example/", "https://user:pass@host.example/"},
        {"https://user@host.example", "https://user@host.example/"},
        {"https://a@b@host.example/", "https://a%40b@host.example/"},
        // A backslash ends the host of a special URL: the rest is path.
        {"https://api.corvane.example\\@evil.test", "https://api.corvane.example/@evil.test"},
        {"https://evil.test\\@api.corvane.example/", "https://evil.test/@api.corvane.example/"},
        {"https://api.corvane.example@evil.test/", "https://api.corvane.example@evil.test/"},
        {"https://api.corva\tne.exa\nmple/v\r2", "https://api.corvane.example/v2"},
        {"  https://x.example/ \x01", "https://x.example/"},
        {"https:x.example/y", "https://x.example/y"},
        {"https:///\\x.example", "https://x.example/"},
        {"https://127.1/", "https://127.0.0.1/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://0177.0.0.1./", "https://127.0.0.1/"},
        {"https://example.1a/", "https://example.1a/"},
        {"https://[::1]:8080/", "https://[::1]:8080/"},
        {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
        {"https://[2001:DB8::ffff:1.2.3.4]/", "https://[2001:db8::ffff:102:304]/"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[1:0:2:0:3:0:4:0]/", "https://[1:0:2:0:3:0:4:0]/"},
        {"https://EXA%41mple.com/", "https://exaample.com/"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"https://a.example/b/../c/./d", "https://a.example/c/d"},
        {"https://a.example/b/%2e%2E/c", "https://a.example/c"},
        {"https://a.example/b/..", "https://a.example/"},
        {"https://a.example/b c?q=1 2#f g", "https://a.example/b%20c?q=1%202#f%20g"},
        {"https://a.example?x'y", "https://a.example/?x%27y"},
        {"https://a.example/pa\"th/\xc3\xa9", "https://a.example/pa%22th/%C3%A9"},
        {"https://a..b/", "https://a..b/"},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
        EXPECT_EQ(parsed->serialize(), c.serialised) << c.input;
    }
}

TEST(UrlParser, PartsOfAParsedUrl) {
    auto u = url::parse("https://us%65r:p@ss@API.Corvane.example:8443/a?b#c").value();
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.username, "us%65r");
    EXPECT_EQ(u.password, "p%40ss");
    EXPECT_EQ(u.host, "api.corvane.example");
    EXPECT_EQ(u.host_kind, url::HostKind::domain);
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.path, "/a");
    EXPECT_EQ(u.query, "b");
    EXPECT_EQ(u.fragment, "c");
    EXPECT_EQ(url::parse("https://127.1").value().host_kind, url::HostKind::ipv4);
    EXPECT_EQ(url::parse("https://[::1]").value().host_kind, url::HostKind::ipv6);
    EXPECT_EQ(url::parse("https://x.example").value().effective_port(), 443);
}

TEST(UrlParser, RefusesWhatIsNoUrl) {
    const char* cases[] = {
        "https://",
        "https://user@/",
        "/relative",
        "api.corvane.example",
        "mailto:a@b.example",
        "file:///etc/passwd",
        "https://a.example:65536/",
        "https://a.example:12x/",
        "https://exa mple/",
        "https://exa%20mple/",
        "https://ex%00ample/",
        "https://a<b/",
        "https://1.2.3.4.5/",
        "https://256.0.0.1/",
        "https://1.2.3.09/",
        "https://foo.09/",
        "https://[::1/",
        "https://[1::2::3]/",
        "https://[::1.2.3]/",
        "https://[1:2:3:4:5:6:7:8:9]/",
        "https://a%2fb/",
        "https://\xc3(/",
        ":",
        "",
    };
    for (const char* c : cases) {
        auto parsed = url::parse(c);
        EXPECT_FALSE(parsed) << c << " gave " << (parsed ? parsed->serialize() : "");
        if (!parsed) {
            EXPECT_FALSE(corvane_core::http::mentions_bad_answer_word(parsed.error())) << parsed.error();
        }
    }
}
