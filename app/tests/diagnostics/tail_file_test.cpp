// The end of a log, read backwards in blocks, is what reading the whole
// file would give.

#include "diagnostics/tail_file.hpp"

#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace d = corvane_lib::diagnostics;
namespace fs = std::filesystem;

namespace {

// The plain way: all of it, decoded, split, the last n joined.
std::string whole_file_tail(const std::string& bytes, size_t n) {
    // Decodes before splitting, so a broken UTF-8 sequence is replaced with its neighbours in
    // view. The block reader has to reach the same result although its blocks may cut a character
    // in two.
    const std::string text = corvane_common::text::from_utf8_lossy(bytes);
    const auto lines = corvane_common::text::lines(text);
    // The comparison keeps the unsigned subtraction from wrapping: 5 lines with n 2 start at index
    // 3, and 2 lines with n 40 start at 0.
    const size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        // The feed goes between lines, so the result has none at its end even when the file does.
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

class TailFile : public ::testing::Test {
protected:
    fs::path dir = [] {
        char name[] = "/tmp/cvtfXXXXXX";
        return fs::path(::mkdtemp(name));
    }();
    ~TailFile() override { fs::remove_all(dir); }
    // Uses one file name throughout, so each call replaces the content before it.
    fs::path write(const std::string& bytes) {
        const fs::path file = dir / "log";
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

}  // namespace

TEST_F(TailFile, IdenticalToReadingTheWholeFile) {
    std::string long_log;
    // Every seventh record ends in CR LF, so both line endings occur within one tail.
    for (int i = 0; i < 500; ++i) long_log += "record " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
    const std::string contents[] = {
        "",
        "no line feed at all",
        "one\n",
        "one\ntwo",
        "one\r\ntwo\r\nthree\r\n",
        "\n\n\n",
        "cr alone\rstays\n",
        "bad \xff bytes\n\xe2\x82\ncut \xe2\x82",
        "\xf0\x9f\x98\x80 split \xf0\x9f\x98\x80\n\xf0\x9f\x98\x80",
        long_log,
        long_log + "no end",
    };
    for (const auto& bytes : contents) {
        const fs::path file = write(bytes);
        for (size_t n : {0u, 1u, 2u, 3u, 40u, 150u, 1000u}) {
            // Blocks of 1 and 3 bytes split CR LF pairs and four-byte characters at varying
            // places; the last size reads these short contents with few or no cuts.
            for (size_t block : {size_t{1}, size_t{3}, size_t{64}, d::kTailBlockBytes}) {
                EXPECT_EQ(d::tail_file(file, n, block), whole_file_tail(bytes, n))
                    << "bytes " << bytes.size() << ", n " << n << ", block " << block;
            }
        }
    }
}

TEST_F(TailFile, WhatTheReportShows) {
    // Expected texts are written out here and do not come from whole_file_tail, so a mistake in
    // that reference cannot hide.
    const struct {
        std::string bytes;
        size_t n;
        std::string tail;
    } cases[] = {
        {"a\nb\nc\n", 40, "a\nb\nc"},
        {"a\r\nb\r\nc\r\n", 2, "b\nc"},
        {"", 150, ""},
        {"x\xffy\n", 1, "x\xef\xbf\xbdy"},
    };
    for (const auto& c : cases) EXPECT_EQ(d::tail_file(write(c.bytes), c.n), c.tail);
    EXPECT_EQ(d::tail_file(dir / "missing.log", 150), "(none)");
    EXPECT_EQ(d::tail_file(dir, 150), "(not readable: is a directory)");
    // Checked on the error number alone, because root can read a file whatever its mode.
    EXPECT_EQ(d::error_kind_description(EACCES), "permission denied");
}
