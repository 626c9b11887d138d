/*
 * Finds the IPv4 default gateway by running the route tool and scanning its table. The overload
 * without arguments locates the tool and passes its path to the other, which collects the output
 * and gives it to parse_default_gateway. A tool that is not found, a failed start and a table
 * without a match all come back as an empty optional.
 */
#include "vpn/default_gateway.hpp"

#include "common/text.hpp"
#include "platform/process.hpp"

#include <array>

namespace corvane_core::vpn {
namespace {

constexpr std::string_view kAnyAddress = "0.0.0.0";
constexpr std::size_t kReadChunk = 4096;

}  // namespace

std::optional<std::string> parse_default_gateway(std::string_view route_output) {
    // Bytes that are not valid UTF-8 are replaced instead of refused, so translated headings in
    // another encoding do not spoil the rows of digits.
    const std::string text = corvane_common::text::from_utf8_lossy(route_output);
    for (std::string_view line : corvane_common::text::lines(text)) {
        const auto fields = corvane_common::text::split_white_space(line);
        if (fields.size() >= 3 && fields[0] == kAnyAddress && fields[1] == kAnyAddress && fields[2] != kAnyAddress)
            return std::string(fields[2]);
    }
    return std::nullopt;
}

std::optional<std::string> default_ipv4_gateway() {
    auto route = platform::system_tool_path("route");
    if (!route) return std::nullopt;
    return default_ipv4_gateway(*route);
}

std::optional<std::string> default_ipv4_gateway(const std::filesystem::path& route_program) {
    platform::process::SpawnOptions options;
    options.program = route_program;
    options.args = {"print", std::string(kAnyAddress)};
    options.stdout_stream = platform::process::Stdio::pipe();
    // Its complaints are of no use to us and must not reach our console.
    options.stderr_stream = platform::process::Stdio::null();
    auto child = platform::process::spawn(options);
    if (!child) return std::nullopt;
    const auto out = child->take_stdout();
    std::string output;
    std::array<char, kReadChunk> chunk{};
    // The pipe is emptied before wait(): a child blocked on a full pipe would never exit. A read
    // error ends the loop like the end of output, and what has arrived is still parsed.
    for (;;) {
        auto n = platform::process::read_some(out, chunk);
        if (!n || *n == 0) break;
        output.append(chunk.data(), *n);
    }
    (void)child->wait();  // the exit code says nothing the output does not
    return parse_default_gateway(output);
}

}  // namespace corvane_core::vpn
