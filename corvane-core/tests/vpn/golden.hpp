#pragma once
// Engine documents compared with golden files committed beside the tests.
// A document that differs is also written to the build folder, so that a
// change can be looked at and, once judged right, copied over the file.

#include "vpn/local_socks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace vpn_test {

// Fixed in place of pick_local_socks_binding, so the documents are stable.
inline const corvane_core::vpn::LocalSocksBinding kBinding{"00112233445566778899aabbccddeeff",
                                                           "ffeeddccbbaa99887766554433221100", 41080};

// As the connect flow writes a document: two-space indentation.
inline std::string written(const nlohmann::json& document) { return document.dump(2) + "\n"; }

inline void expect_golden(const std::string& name, const nlohmann::json& document) {
    const std::filesystem::path golden =
        std::filesystem::path(CORVANE_SOURCE_DIR) / "corvane-core/tests/vpn/golden" / (name + ".json");
    std::ifstream in(golden, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    const std::string actual = written(document);
    if (actual == expected) return;
    const std::filesystem::path out = std::filesystem::path(CORVANE_BUILD_DIR) / "golden-actual" / (name + ".json");
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << actual;
    ADD_FAILURE() << "document " << name << " differs from " << golden << "; it is in " << out << ":\n" << actual;
}

}  // namespace vpn_test
