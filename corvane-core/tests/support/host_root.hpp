#pragma once
// A short temporary host root (a pipe's socket path holds at most 107
// bytes) with a ProgramData beside it, for tests of the pipe client.

#include "env_var.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

namespace core_test {

class ShortHostRoot {
public:
    ShortHostRoot() {
        char name[] = "/tmp/cvXXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path_ = name;
        std::filesystem::create_directories(path_ / "pd" / "Corvane" / "control");
        host_root_.emplace("CORVANE_HOST_ROOT", (path_ / "host").c_str());
        program_data_.emplace("ProgramData", (path_ / "pd").c_str());
    }
    ~ShortHostRoot() {
        host_root_.reset();
        program_data_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ShortHostRoot(const ShortHostRoot&) = delete;
    ShortHostRoot& operator=(const ShortHostRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data_dir() const { return path_ / "pd" / "Corvane"; }
    std::filesystem::path cancel_file() const { return data_dir() / "control" / "cancel"; }
    std::filesystem::path pipe_socket() const { return path_ / "host" / "pipe" / "corvane"; }
    void write_token(std::string_view token) const {
        std::ofstream(data_dir() / "ipc_token", std::ios::binary) << token << "\n";
    }

private:
    std::filesystem::path path_;
    std::optional<EnvVar> host_root_;
    std::optional<EnvVar> program_data_;
};

}  // namespace core_test
