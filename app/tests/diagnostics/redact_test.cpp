#include "diagnostics/redact.hpp"

#include <gtest/gtest.h>

namespace d = corvane_lib::diagnostics;

TEST(Redact, WordByWord) {
    const struct {
        const char* line;
        const char* masked;
    } cases[] = {
        {"login for user@example.com ok", "login for <email> ok"},
        {"(user@example.com), next", "(<email>), next"},
        {"[\"a@b.c\"];", "[\"<email>\"];"},
        {"user@localhost", "user@localhost"},                          // no full stop after the last at sign
        {"a.b@localhost", "a.b@localhost"},                            // the full stop comes before it
        {"x@y.z@host", "x@y.z@host"},                                  // only the part after the last at sign counts
        {"user@hosteyJ123456789012345678", "user@host<token>"},        // not an e-mail: the token rule applies
        {"eyJ12345678901234567", "eyJ12345678901234567"},              // 20 bytes from the marker: kept
        {"eyJ123456789012345678", "<token>"},                          // 21 bytes
        {"Bearer=eyJhbGciOiJIUzI1NiJ9.e30.sig\",", "Bearer=<token>"},  // trailing delimiters go with it
        {"me@mail.example eyJ", "<email> eyJ"},
        {"eyJxxxxxxxxxxxxxxxxxx@a.b", "<email>"},  // an e-mail core: the e-mail rule only
        {"two  spaces", "two  spaces"},
        {" lead and trail ", " lead and trail "},
        {"tab\tuser@example.com", "<email>"},  // a tab is not a separator
        {"((()))", "((()))"},
        {"", ""},
        {"é@exämple.com", "<email>"},
    };
    for (const auto& c : cases) EXPECT_EQ(d::redact_line(c.line), c.masked) << c.line;
}

TEST(Redact, LineByLine) {
    EXPECT_EQ(d::redact("a@b.c\r\nkeep\n"), "<email>\nkeep");
    EXPECT_EQ(d::redact("last empty\n\n"), "last empty\n");
    EXPECT_EQ(d::redact(""), "");
}

TEST(Redact, TheTwelveDelimiters) {
    const std::string delimiters = "\"'(),;<>[]{}";
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(d::is_redaction_delimiter(static_cast<char>(c)),
                  delimiters.find(static_cast<char>(c)) != std::string::npos)
            << c;
    }
}
