/*
 * Checks the domain configuration document along its whole path: decoding and encoding the JSON,
 * extracting it from a gist answer, and keeping it in a cache file whose location comes from the
 * environment. Decoding is strict about duplicates and types but keeps a missing list apart from
 * an empty one, and the encoder preserves that difference. The cache functions do not return
 * errors: an unusable file reads as no cache, and a failed write becomes one log warning. The
 * cache tests use real files in a temporary folder.
 */
#include "api_manager/domain_config.hpp"
#include "../support/async_test.hpp"
#include "../support/env_var.hpp"
#include "api_manager/app_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

using core_test::EnvVar;
using corvane_core::ApiManager;
using corvane_core::decode_external_domain_config;
using corvane_core::encode_external_domain_config;
using corvane_core::ExternalDomainConfig;
using corvane_core::parse_gist_domain_config;

namespace {

using List = std::optional<std::vector<std::string>>;

std::string read_file(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are, so comparisons with the file content are exact. A
    // file that cannot be opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace

TEST(DomainConfigDocument, DecodesObjectsAndPositionalArrays) {
    // A null or missing list decodes to nullopt, while [] decodes to an empty vector. The array
    // form is positional: domains first, website_urls second, and both places must be present.
    const struct {
        const char* text;
        List domains;
        List website_urls;
    } cases[] = {
        {R"({"domains":["a.test","https://b.test"],"website_urls":["https://w.test"],"extra":{"x":[1,2]}})",
         std::vector<std::string>{"a.test", "https://b.test"}, std::vector<std::string>{"https://w.test"}},
        {"{}", std::nullopt, std::nullopt},
        {R"({"domains":null})", std::nullopt, std::nullopt},
        {R"({"domains":[]})", std::vector<std::string>{}, std::nullopt},
        {R"({"Domains":["x"]})", std::nullopt, std::nullopt},  // keys match exactly
        {R"( [["a.test"], null] )", std::vector<std::string>{"a.test"}, std::nullopt},
        {R"([null, []])", std::nullopt, std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_external_domain_config(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
        EXPECT_EQ(decoded->domains, c.domains) << c.text;
        EXPECT_EQ(decoded->website_urls, c.website_urls) << c.text;
    }
}

TEST(DomainConfigDocument, ReaderErrorTexts) {
    // A null error means that the wording is left open and the test asks just for a position in
    // the text. In the first row the second domains key spans columns 18 to 26, which gives column
    // 26.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"domains":["a"],"domains":["a"]})", "duplicate field `domains` at line 1 column 26"},
        {R"([["a"]])", "invalid length 1, expected struct ExternalDomainConfig with 2 elements at line 1 column 7"},
        {R"({"domains":[1]})", nullptr},
        {R"([[], [], []])", nullptr},
        {R"({"domains":[]} x)", nullptr},
        {R"("domains")", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto decoded = decode_external_domain_config(c.text);
        ASSERT_FALSE(decoded) << c.text;
        if (c.error) {
            EXPECT_EQ(decoded.error(), c.error);
        } else {
            // Even the empty input must report a line.
            EXPECT_NE(decoded.error().find(" at line "), std::string::npos) << decoded.error();
        }
    }
}

TEST(DomainConfigDocument, CompactEncodingKeepsNullVersusEmpty) {
    EXPECT_EQ(encode_external_domain_config({}), R"({"domains":null,"website_urls":null})");
    EXPECT_EQ(encode_external_domain_config({std::vector<std::string>{}, std::vector<std::string>{"https://w.test"}}),
              R"({"domains":[],"website_urls":["https://w.test"]})");
    const std::string odd = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9";
    EXPECT_EQ(encode_external_domain_config({std::vector<std::string>{odd, "x"}, std::nullopt}),
              "{\"domains\":[\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\",\"x\"],\"website_urls\":null}");
    // What is written reads back as the same document.
    const ExternalDomainConfig doc{std::vector<std::string>{odd}, std::vector<std::string>{}};
    EXPECT_EQ(decode_external_domain_config(encode_external_domain_config(doc)).value(), doc);
}

TEST(GistForm, FailureTextsAndTheDocument) {
    // Two parses are involved. The outer one reads the gist answer and fails with "Gist parse
    // failed"; the inner one reads the text held in content and fails with "Gist content parse
    // failed". A document without domains decodes well on its own but is refused here, whether the
    // list is empty or missing.
    const struct {
        std::string body;
        std::string error;  // empty: success
    } cases[] = {
        {fake_backend::gist_answer(R"({"domains":["a.test"],"website_urls":null})"), ""},
        {R"({"files":{"domains.json":{"content":5}}})", "domains.json not found in gist"},
        {R"({"files":{"other.json":{"content":"{}"}}})", "domains.json not found in gist"},
        {R"({"files":[]})", "domains.json not found in gist"},
        {R"(["files"])", "domains.json not found in gist"},
        {fake_backend::gist_answer(R"({"domains":[]})"), "No domains in gist config"},
        {fake_backend::gist_answer(R"({"website_urls":["https://w.test"]})"), "No domains in gist config"},
        {fake_backend::gist_answer("not json"), "Gist content parse failed: "},
        {fake_backend::gist_answer(R"({"domains":["a"],"domains":["b"]})"),
         "Gist content parse failed: duplicate field `domains` at line 1 column 26"},
        {"<html>rate limited</html>", "Gist parse failed: "},
        {R"({"files":{}} trailing)", "Gist parse failed: "},
    };
    for (const auto& c : cases) {
        auto parsed = parse_gist_domain_config(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->domains, (List{std::vector<std::string>{"a.test"}}));
            EXPECT_EQ(parsed->website_urls, std::nullopt);
            continue;
        }
        ASSERT_FALSE(parsed) << c.body;
        // A trailing space marks the expected text as a prefix. What follows it is the parser's
        // own message, checked just for a position.
        if (c.error.back() == ' ') {
            EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
            EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
        } else {
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    // A generic JSON value keeps the last of a repeated member.
    EXPECT_TRUE(
        parse_gist_domain_config(R"({"files":1,"files":{"domains.json":{"content":"{\"domains\":[\"a\"]}"}}})"));
}

TEST(DomainConfigCache, SavesExactlyWhatWasGivenAndReadsItBack) {
    core_test::TempDir dir;
    // Captures the log from the start, so the later checks for no messages cover the saves and
    // loads before them.
    core_test::LogCapture log;
    const auto path = dir.path() / "com.corvane.app" / "domain_config.json";
    const ExternalDomainConfig doc{std::vector<std::string>{"http://rejected.test", "api.x.test"}, std::nullopt};
    // Saving does not filter: the http entry goes into the file unchanged, next to the other one.
    ApiManager::save_domain_config(path, doc);  // creates the folder
    EXPECT_EQ(read_file(path), R"({"domains":["http://rejected.test","api.x.test"],"website_urls":null})");
    EXPECT_EQ(ApiManager::load_cached_domain_config(path), doc);
    ApiManager::save_domain_config(path, ExternalDomainConfig{});
    EXPECT_EQ(read_file(path), R"({"domains":null,"website_urls":null})");
    EXPECT_EQ(ApiManager::load_cached_domain_config(path), ExternalDomainConfig{});  // no domains is still a document
    // The temporary name is the cache path plus .tmp, and nothing may remain there after a
    // successful save.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    EXPECT_TRUE(log.messages().empty());

    // Without a path, saving does nothing and loading finds nothing. Neither is worth a warning.
    ApiManager::save_domain_config(std::nullopt, doc);
    EXPECT_EQ(ApiManager::load_cached_domain_config(std::nullopt), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
}

TEST(DomainConfigCache, UnusableFilesCountAsNoCache) {
    core_test::TempDir dir;
    const auto path = dir.path() / "domain_config.json";
    EXPECT_EQ(ApiManager::load_cached_domain_config(path), std::nullopt);  // missing
    // The four contents are an empty file, a document cut off in the middle, a byte that is never
    // valid in UTF-8, and an array whose places hold numbers instead of lists.
    for (std::string_view bytes : {std::string_view(""), std::string_view(R"({"domains":["a")"),
                                   std::string_view("{\"domains\":[\"\xff\"]}"), std::string_view("[1,2]")}) {
        write_file(path, bytes);
        EXPECT_EQ(ApiManager::load_cached_domain_config(path), std::nullopt) << bytes;
        EXPECT_EQ(read_file(path), bytes);  // left alone
    }
    std::filesystem::remove(path);
    // A folder at the cache path can exist without being readable as a file, so existence alone
    // must not count as a cache.
    std::filesystem::create_directory(path);
    EXPECT_EQ(ApiManager::load_cached_domain_config(path), std::nullopt);  // a folder
}

TEST(DomainConfigCache, AFailedWriteIsOneWarningAndLeavesNoDescriptorOpen) {
    core_test::TempDir dir;
    // A plain file used as a parent folder makes the first case fail with error 20, before any
    // cache file can be created.
    write_file(dir.path() / "file", "x");
    // A link at the temporary name is refused, never followed.
    std::filesystem::create_symlink("/dev/null", dir.path() / "domain_config.json.tmp");
    // The two cases fail at different points: the first at the parent folder, the second at the
    // link that occupies the temporary name. The error numbers are those of Linux.
    const struct {
        std::filesystem::path path;
        const char* warning;
    } cases[] = {
        {dir.path() / "file" / "domain_config.json", "Failed to cache domain config: Not a directory (os error 20)"},
        {dir.path() / "domain_config.json",
         "Failed to cache domain config: Too many levels of symbolic links (os error 40)"},
    };
    // Counts the entries in /proc/self/fd, so this needs Linux. Listing the folder opens a
    // descriptor of its own, which is in both counts and cancels out.
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    for (const auto& c : cases) {
        core_test::LogCapture log;
        // Taken after LogCapture is built, so the difference comes from the save alone.
        const auto before = open_descriptors();
        ApiManager::save_domain_config(c.path, ExternalDomainConfig{});
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning}) << c.path;
        EXPECT_EQ(open_descriptors(), before) << c.path;
        // A failed save must not leave a partial document at the final path, where a later load
        // would try to read it.
        EXPECT_FALSE(std::filesystem::exists(c.path)) << c.path;
    }
}

TEST(DomainConfigCache, PathFollowsTheDataFolderRule) {
    // The folder and file name are the same under either base: /data/xdg gives
    // /data/xdg/com.corvane.app/domain_config.json.
    const std::string tail = std::string("com.corvane.app/domain_config.json");
    {
        // With both variables usable, XDG_DATA_HOME wins over HOME.
        EnvVar xdg("XDG_DATA_HOME", "/data/xdg");
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(ApiManager::default_cache_path(), std::filesystem::path("/data/xdg/" + tail));
    }
    {
        // Without XDG_DATA_HOME the base falls back to .local/share below HOME.
        EnvVar xdg("XDG_DATA_HOME", nullptr);
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(ApiManager::default_cache_path(), std::filesystem::path("/home/u/.local/share/" + tail));
    }
    {
        EnvVar xdg("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
        EnvVar home("HOME", nullptr);
        EXPECT_EQ(ApiManager::default_cache_path(), std::nullopt);
        // The manager still works with the built-in list.
        auto manager = ApiManager::create();
        // Created inside this block because the cache path must be worked out while neither
        // variable gives a usable folder. The missing path is then passed on as nullopt and the
        // domain list is still complete.
        EXPECT_EQ(manager.cache_path(), std::nullopt);
        core_test::Runtime rt(1);
        EXPECT_EQ(rt.run(manager.all_domain_urls()), corvane_core::built_in_api_urls());
    }
}
