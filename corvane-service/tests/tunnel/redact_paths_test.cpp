// Paths must never reach the application in an error text; everything
// around them must survive.

#include "tunnel/redact_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/service_names.hpp"

namespace {

// One table row. `name` goes into the failure trace, and `out` is the whole expected text, so lost
// or altered surroundings fail as surely as a path left in.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(RedactPaths, DrivePaths) {
    // Some literals are split because a `\x` escape takes in every hex digit after it: in one
    // piece, `\xA9C` would swallow the drive letter, and `\xA0b` the b. As the rows show, a drive
    // path needs letter, colon and slash with no ASCII letter or digit before it, and runs to the
    // next white space.
    const Case cases[] = {
        {"empty", "", ""},
        {"no path", "Rate limited: try again in 3 s", "Rate limited: try again in 3 s"},
        {"file then colon and reason", "Failed to write C:\\ProgramData\\x\\config.json: Access is denied.",
         "Failed to write <path> Access is denied."},
        {"stops at a space", "C:\\Program Files\\OpenVPN\\bin", "<path> Files\\OpenVPN\\bin"},
        {"glued to a digit", "1C:\\x", "1C:\\x"},
        {"glued to a letter", "abC:\\x", "abC:\\x"},
        {"after a parenthesis, closing one goes along", "(C:\\x\\y) next", "(<path> next"},
        {"after an underscore", "_C:\\x", "_<path>"},
        {"after a letter beyond ascii",
         "\xC3\xA9"
         "C:\\x",
         "\xC3\xA9<path>"},
        {"no slash after the colon", "C: drive, C:x", "C: drive, C:x"},
        {"lower case, forward slash", "see d:/data/file.txt", "see <path>"},
        {"unc left alone", "\\\\server\\share\\x", "\\\\server\\share\\x"},
        {"two paths", "C:\\a -> D:\\b", "<path> -> <path>"},
        {"ends at unicode white space",
         "C:\\a\xC2\xA0"
         "b C:\\c\xE3\x80\x80"
         "d",
         "<path>\xC2\xA0"
         "b <path>\xE3\x80\x80"
         "d"},
        {"ends at a line feed", "C:\\a\nnext", "<path>\nnext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_paths(c.in), c.out);
    }
}

TEST(RedactPaths, AbsoluteHostPaths) {
    // A slash starts a path at the beginning or after white space, a quote, an opening
    // parenthesis, `=` or a comma, and a second slash must follow a name. So `/srv/` is replaced
    // while `/PID` stays, and `::/0` stays because a colon comes before its slash. The path again
    // runs to white space, taking the comma of `/opt/x,` with it.
    const Case cases[] = {
        {"file then colon and reason", "Failed to write /var/lib/Corvane/xray/config.json: Permission denied",
         "Failed to write <path> Permission denied"},
        {"at the start", "/usr/sbin/openvpn exited", "<path> exited"},
        {"in quotes", "cannot open \"/tmp/a b\"", "cannot open \"<path> b\""},
        {"in parentheses", "engine (/opt/corvane/xray) gone", "engine (<path> gone"},
        {"assigned", "path=/opt/x, mode=0600", "path=<path> mode=0600"},
        {"after a comma", "a,/etc/x", "a,<path>"},
        {"between lines", "one\n/var/x\tthree", "one\n<path>\tthree"},
        {"url", "error sending request for url (https://api.example.test/v1/servers)",
         "error sending request for url (https://api.example.test/v1/servers)"},
        {"address prefixes", "AllowedIPs = 0.0.0.0/0, ::/0, 10.0.0.0/8", "AllowedIPs = 0.0.0.0/0, ::/0, 10.0.0.0/8"},
        {"slash inside words", "TCP/IP and/or 5 KB/s", "TCP/IP and/or 5 KB/s"},
        {"lone and double slashes", "a / b //x", "a / b //x"},
        {"tool switches", "wireguard.exe /installtunnelservice failed: taskkill /PID 42",
         "wireguard.exe /installtunnelservice failed: taskkill /PID 42"},
        {"closing tag", "OpenVPN config: block </ca> is not allowed", "OpenVPN config: block </ca> is not allowed"},
        {"trailing slash is a folder", "in /srv/ now", "in <path> now"},
        {"relative paths", "./x ../y ~/z", "./x ../y ~/z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_paths(c.in), c.out);
    }
}

// The byte 0xFF occurs nowhere in valid UTF-8. It must neither stop the scan nor be dropped or
// replaced, and the path between two such bytes is still found.
TEST(RedactPaths, InvalidUtf8IsCopiedThrough) { EXPECT_EQ(redact_paths("\xFF /x/y \xFF"), "\xFF <path> \xFF"); }

}  // namespace
