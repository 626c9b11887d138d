#include "platform/if_counters.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace platform::if_counters {
namespace {

// /proc/net/dev lists the interfaces of the reader's own network namespace
// (sysfs shows those of the namespace it was mounted in).
constexpr const char* kDeviceTable = "/proc/net/dev";
// Receive bytes are the first number after the name, transmit bytes the ninth.
constexpr size_t kRxBytesField = 0;
constexpr size_t kTxBytesField = 8;

[[nodiscard]] std::vector<uint64_t> numbers(std::string_view text) {
    std::vector<uint64_t> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc{}) break;
        out.push_back(value);
        i = static_cast<size_t>(end - text.data());
    }
    return out;
}

}  // namespace

std::optional<Counters> query(std::string_view alias) {
    if (alias.empty()) return std::nullopt;
    std::ifstream in(kDeviceTable);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view name(line.data(), colon);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        if (name != alias) continue;
        auto values = numbers(std::string_view(line).substr(colon + 1));
        if (values.size() <= kTxBytesField) return std::nullopt;
        return Counters{values[kRxBytesField], values[kTxBytesField]};
    }
    return std::nullopt;
}

}  // namespace platform::if_counters
