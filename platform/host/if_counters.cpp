#include "platform/if_counters.hpp"

#include <net/if.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::if_counters {
namespace {


std::optional<uint64_t> read_counter(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{} || end == line.data()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Counters> query(std::string_view alias) {
    // An alias that could not be an interface name never reaches a path.
    if (alias.empty() || alias.size() >= IF_NAMESIZE || alias == "." || alias == ".." ||
        alias.find('/') != std::string_view::npos || alias.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::filesystem::path base = std::filesystem::path("/sys/class/net") / std::string(alias) / "statistics";
    auto in = read_counter(base / "rx_bytes");
    auto out = read_counter(base / "tx_bytes");
    if (!in || !out) return std::nullopt;
    return Counters{*in, *out};
}

}  // namespace platform::if_counters
