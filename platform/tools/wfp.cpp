// wfp: reads the filtering platform's state.
//   wfp dump
//   wfp rules
//   wfp decide --layer connect-v4|accept-v4|connect-v6|accept-v6 --remote ADDR
//              [--port N] [--proto udp|tcp] [--interface ALIAS] [--app PATH]
// `rules` prints the nftables tables the objects stand for. `decide` prints
// "permit" or "block". A field not given matches no filter
// condition on it.

#include "platform/ip_helper.hpp"
#include "platform/wfp_inspect.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace wfp = platform::wfp;

namespace {

// Turns one command line into a read of the filtering platform's state. The dump and rules
// commands each take a snapshot and print a rendering of it, while decide first builds a flow from
// its options and then judges it against a snapshot. Results go to standard output and messages to
// standard error, with exit status 0 for a printed result, 1 for a failed step and 2 for a command
// line that does not fit the usage.
constexpr int kUsageExit = 2;

[[nodiscard]] int usage() {
    std::fputs(
        "usage: wfp dump\n"
        "       wfp rules\n"
        "       wfp decide --layer connect-v4|accept-v4|connect-v6|accept-v6 --remote ADDR [--port N]\n"
        "                  [--proto udp|tcp] [--interface ALIAS] [--app PATH]\n",
        stderr);
    return kUsageExit;
}

[[nodiscard]] int fail(const std::string& text) {
    std::fprintf(stderr, "wfp: %s\n", text.c_str());
    return 1;
}

// Exits 0 for "block" as well as "permit", so a script has to read the output, not the status.
[[nodiscard]] int decide(int argc, char** argv) {
    std::map<std::string, std::string> opts;
    // Options are name and value pairs after the command. A name with no value ends in usage: for
    // "decide --layer", i is 2 and i + 1 equals argc, 3. A repeated option keeps its last value.
    for (int i = 2; i < argc; i += 2) {
        std::string name = argv[i];
        if (i + 1 >= argc || name.rfind("--", 0) != 0) return usage();
        opts[name.substr(2)] = argv[i + 1];
    }
    for (const auto& [k, v] : opts)
        if (k != "layer" && k != "remote" && k != "port" && k != "proto" && k != "interface" && k != "app")
            return usage();
    if (!opts.count("layer") || !opts.count("remote")) return usage();

    wfp::Flow flow;
    const auto& layer = opts["layer"];
    // Set together with the layer, so the remote address is parsed in the layer's own family.
    bool v6 = false;
    if (layer == "connect-v4")
        flow.layer = wfp::layers::connect_v4;
    else if (layer == "accept-v4")
        flow.layer = wfp::layers::accept_v4;
    else if (layer == "connect-v6")
        flow.layer = wfp::layers::connect_v6, v6 = true;
    else if (layer == "accept-v6")
        flow.layer = wfp::layers::accept_v6, v6 = true;
    else
        return usage();

    const auto& remote = opts["remote"];
    if (v6) {
        std::array<uint8_t, 16> a{};
        if (::inet_pton(AF_INET6, remote.c_str(), a.data()) != 1) return fail("not an IPv6 address: " + remote);
        flow.remote_v6 = a;
    } else {
        std::array<uint8_t, 4> a{};
        if (::inet_pton(AF_INET, remote.c_str(), a.data()) != 1) return fail("not an IPv4 address: " + remote);
        flow.remote_v4 = a;
    }
    if (opts.count("port")) {
        const auto& p = opts["port"];
        unsigned port = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        // from_chars stops at the first non-digit without an error, so "80x" is caught only by the
        // end check. The range check must precede the cast, which would turn 65536 into 0.
        if (ec != std::errc() || end != p.data() + p.size() || port > 65535) return fail("bad port: " + p);
        flow.remote_port = static_cast<uint16_t>(port);
    }
    if (opts.count("proto")) {
        if (opts["proto"] == "udp")
            flow.protocol = 17;
        else if (opts["proto"] == "tcp")
            flow.protocol = 6;
        else
            return usage();
    }
    if (opts.count("interface")) {
        auto luid = platform::ip_helper::convert_interface_alias_to_luid(opts["interface"]);
        if (!luid) return fail("no interface " + opts["interface"]);
        flow.interface_luid = *luid;
    }
    if (opts.count("app")) {
        auto id = wfp::app_id_from_file_name(opts["app"]);
        if (!id) return fail("no program " + opts["app"]);
        flow.app_id = *id;
    }
    // Taken only after every option has passed, so bad input fails before any state is read.
    auto snap = wfp::snapshot();
    if (!snap) return fail(snap.error());
    auto d = wfp::decide(*snap, flow);
    std::puts(d.verdict == wfp::Verdict::permit ? "permit" : "block");
    return 0;
}

}  // namespace

[[nodiscard]] int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "dump" && argc == 2) {
        auto snap = wfp::snapshot();
        if (!snap) return fail(snap.error());
        std::puts(wfp::dump_json(*snap).c_str());
        return 0;
    }
    if (cmd == "rules" && argc == 2) {
        auto snap = wfp::snapshot();
        if (!snap) return fail(snap.error());
        // Unlike puts, fputs adds no newline of its own.
        std::fputs(wfp::nftables_rules(*snap).c_str(), stdout);
        return 0;
    }
    if (cmd == "decide") return decide(argc, argv);
    return usage();
}
