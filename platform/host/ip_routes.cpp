/*
 * Runs ip as a child process and turns its JSON into Route values. Queries pass through ip to run,
 * which collects both outputs and the exit code in a Ran; routes_of then parses that, one route_of
 * per row. in_force_on builds on read and in_force to decide which route holds a prefix. A program
 * that cannot be started or overruns its time still yields a Ran, with exit code 1 and the reason
 * in err, so callers have one kind of failure to handle.
 */
#include "ip_routes.hpp"

#include "platform/process.hpp"
#include "posix_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

namespace platform::host::ip_routes {

namespace {

namespace proc = platform::process;

constexpr const char* kIpCandidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
// What ip answers for a table no route was ever put in.
constexpr std::string_view kNoSuchTable = "FIB table does not exist";
// ip and wg answer at once; one that hangs is ended.
constexpr auto kProgramLimit = std::chrono::seconds(30);
// The kernel's route types by number, as ip names them (fixed names, not
// read from a configuration file).
constexpr std::string_view kTypeNames[] = {"unspec",    "unicast",     "local",    "broadcast", "anycast", "multicast",
                                           "blackhole", "unreachable", "prohibit", "throw",     "nat"};

// The first candidate that exists wins; PATH is not consulted. With the error code overload, a
// path that cannot be examined is passed over instead of throwing.
[[nodiscard]] std::optional<std::filesystem::path> ip_program() {
    for (const char* p : kIpCandidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

// A missing key and a value that is not a string both give an empty string.
[[nodiscard]] std::string text_of(const nlohmann::json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number ip writes as text (with -N) where the kernel's value is not the default.
[[nodiscard]] int number_of(const nlohmann::json& row, const char* key, int fallback) {
    // At most three digits, so the value cannot overflow: "186" builds up as 1, 18, 186. Anything
    // else, such as a name, gives the fallback.
    const std::string text = text_of(row, key);
    if (text.empty() || text.size() > 3) return fallback;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
    }
    return value;
}

[[nodiscard]] Route route_of(const nlohmann::json& row) {
    Route r;
    r.type = number_of(row, "type", kUnicast);
    r.destination = text_of(row, "dst");
    r.tos = text_of(row, "tos");
    // Both spellings of the default become empty, the form in_force tests for.
    if (r.tos == "default") r.tos.clear();
    r.gateway = text_of(row, "gateway");
    r.device = text_of(row, "dev");
    r.protocol = number_of(row, "protocol", kBoot);
    r.scope = number_of(row, "scope", 0);
    r.source = text_of(row, "prefsrc");
    // Without a metric in the row, the route keeps 0.
    if (auto it = row.find("metric"); it != row.end() && it->is_number_unsigned()) r.metric = it->get<uint32_t>();
    if (auto it = row.find("flags"); it != row.end() && it->is_array()) {
        for (const auto& flag : *it)
            if (flag.is_string()) r.flags.push_back(flag.get<std::string>());
    }
    r.preference = text_of(row, "pref");
    return r;
}

[[nodiscard]] std::expected<std::vector<Route>, std::string> routes_of(const Ran& shown) {
    if (shown.exit_code != 0) return std::unexpected(error_text(shown));
    // With exceptions off, bad or empty text parses to a discarded value, which is not an array
    // and so ends as the error below.
    auto rows = nlohmann::json::parse(shown.out, nullptr, false);
    if (!rows.is_array()) return std::unexpected(std::string("unreadable routing table"));
    std::vector<Route> out;
    for (const auto& row : rows)
        if (row.is_object()) out.push_back(route_of(row));
    return out;
}

}  // namespace

std::string error_text(const Ran& ran) {
    std::string s = ran.err;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

Ran run(const std::filesystem::path& program, std::vector<std::string> args, std::string_view input) {
    Ran r;
    proc::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdin_stream = proc::Stdio::pipe();
    o.stdout_stream = proc::Stdio::pipe();
    o.stderr_stream = proc::Stdio::pipe();
    // When the start fails, exit_code keeps its initial 1.
    auto child = proc::spawn(o);
    if (!child) {
        r.err = child.error().text;
        return r;
    }
    {
        // The handle lives only in this block, so that the child sees the end of its input before
        // its outputs are awaited.
        auto in = child->take_stdin();
        (void)write_all(in.get(), input);
    }
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Both pipes are polled together: reading one to its end first could block forever while the
    // child waits for room in the other.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // Fixed once for the whole loop, so a child that keeps writing a little does not extend its
    // time.
    const auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
    while (open > 0) {
        const int ready = retry_on_eintr([&] {
            // Worked out inside the lambda, so a call repeated after a signal waits only for what
            // is left. Rounding up keeps a last fraction of a millisecond from becoming 0, and the
            // floor of 0 matters because poll takes a negative timeout as no limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return ::poll(fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        });
        if (ready == 0) {
            (void)child->terminate_and_wait();
            // Replaces whatever the program had written to its error stream; out keeps what was
            // read so far.
            r.err = fmt::format("{} did not finish within {} s", program.filename().string(), kProgramLimit.count());
            return r;
        }
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well, since the pipe may still hold data; the end shows as a
            // read of 0 bytes.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = retry_on_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    auto code = child->wait();
    // A failed wait is reported as exit code 1.
    r.exit_code = code ? *code : 1;
    return r;
}

Ran ip(std::vector<std::string> args) {
    auto program = ip_program();
    if (!program) {
        Ran r;
        r.err = "ip (iproute2) is not installed";
        return r;
    }
    return run(*program, std::move(args));
}

// Leaves out what has its default value. Type 7 to "default" with metric 1024 reads "unreachable
// default metric 1024"; a type beyond the table, such as 12, starts with "type 12".
std::string Route::text() const {
    std::string out;
    auto word = [&](std::string_view w) {
        if (!out.empty()) out += ' ';
        out += w;
    };
    if (type != kUnicast)
        word(type >= 0 && static_cast<size_t>(type) < std::size(kTypeNames) ? std::string(kTypeNames[type])
                                                                            : "type " + std::to_string(type));
    word(destination);
    if (!tos.empty()) word("tos " + tos);
    if (!gateway.empty()) word("via " + gateway);
    if (!device.empty()) word("dev " + device);
    if (protocol != kBoot) word("proto " + std::to_string(protocol));
    if (scope != 0) word("scope " + std::to_string(scope));
    if (!source.empty()) word("src " + source);
    if (metric != 0) word("metric " + std::to_string(metric));
    for (const auto& flag : flags) word(flag);
    if (!preference.empty()) word("pref " + preference);
    return out;
}

std::expected<std::vector<Route>, std::string> read(std::string_view family, std::string_view table,
                                                    std::optional<std::string> prefix) {
    std::vector<std::string> args{"-N", "-j", std::string(family), "route", "show", "table", std::string(table)};
    if (prefix) args.insert(args.end(), {"exact", *prefix});
    auto shown = ip(std::move(args));
    // Must come before routes_of, which would turn the nonzero exit into an error.
    if (shown.exit_code != 0 && shown.err.find(kNoSuchTable) != std::string::npos) return std::vector<Route>{};
    return routes_of(shown);
}

// The result points into `routes` and is valid only as long as that vector is unchanged. It is
// null too when every route has a tos.
const Route* in_force(const std::vector<Route>& routes) {
    const Route* chosen = nullptr;
    for (const auto& route : routes) {
        // Routes of a type of service of their own come first, for that
        // traffic alone.
        if (!route.tos.empty()) continue;
        // The strict comparison keeps the earlier of equals: of metrics 100, 50, 50 the second
        // route is chosen.
        if (!chosen || route.metric < chosen->metric) chosen = &route;
    }
    return chosen;
}

bool already_exists(const Ran& ran) { return ran.err.find("File exists") != std::string::npos; }

// A route at the key of an earlier one stands behind it and carries nothing,
// as the kernel's own route for an address of that prefix may; an IPv6
// route of a lower metric beside it takes the traffic.
std::expected<Route, std::string> in_force_on(std::string_view family, const std::string& prefix,
                                              const std::string& device) {
    auto there = read(family, "main", prefix);
    if (!there) return std::unexpected(there.error());
    const auto* chosen = in_force(*there);
    // Returned as a copy, since `there` ends with this call.
    if (chosen && chosen->type == kUnicast && chosen->device == device) return *chosen;
    // With nothing chosen, the error names the prefix itself if no route is there, or else the
    // first route, which then has a tos.
    const std::string holder = chosen ? chosen->text() : there->empty() ? prefix : there->front().text();
    return std::unexpected(fmt::format("the route {} is in the way", holder));
}

std::expected<Route, std::string> route_to(std::string_view family, const std::string& address) {
    auto found = routes_of(ip({"-N", "-j", std::string(family), "route", "get", address}));
    if (!found) return std::unexpected(found.error());
    // An empty array parses without error, so the count is checked before front() is used.
    if (found->size() != 1) return std::unexpected(fmt::format("no single route to {}", address));
    return found->front();
}

}  // namespace platform::host::ip_routes
