#include "wfp_nftables.hpp"

#include "app_groups.hpp"
#include "posix_io.hpp"

#include "platform/host_root.hpp"
#include "platform/process.hpp"

// Before the kernel's headers, which then leave out what these define.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace platform::wfp::nftables {
namespace {

// The inode the kernel gives its first network namespace (PROC_NET_INIT_INO).
constexpr ino_t kMachineNamespaceInode = 0xEFFFFFF9;
constexpr int kAncestorLimit = 64;
constexpr const char* kOwnFds = "/proc/self/fd";
constexpr const char* kDynamicPrefix = "corvane_d_";
// The engine makes session ids of 16 hex digits.
constexpr size_t kSessionIdLimit = 32;
// One table dump: the kernel answers at once, the limit guards against a
// lost reply.
constexpr auto kKernelAnswerLimit = std::chrono::seconds(2);
constexpr uint32_t kDumpSequence = 1;
constexpr size_t kDumpBufferBytes = 32 * 1024;
// nftables refuses longer comments.
constexpr size_t kCommentLimit = 128;
// From this many consecutive host filters on, one set rule stands for
// them; fewer keep a rule (and a counter) each.
constexpr size_t kSetThreshold = 16;
// The longest dotted address and its separator.
constexpr size_t kElementText = 17;
// After connection tracking (-200), so a packet's direction is known.
constexpr int kFirstPriority = 1;

[[nodiscard]] bool connect_layer(const Guid& l) { return l == layers::connect_v4 || l == layers::connect_v6; }
[[nodiscard]] bool v6_layer(const Guid& l) { return l == layers::connect_v6 || l == layers::accept_v6; }

// Names of interfaces and comments go between double quotes.
[[nodiscard]] std::string quoted(std::string_view text, size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u > 0x7E || c == '"' || c == '\\') ? '?' : c;
    }
    return "\"" + out + "\"";
}

[[nodiscard]] std::string v4_text(uint32_t host_order) {
    return fmt::format("{}.{}.{}.{}", host_order >> 24, (host_order >> 16) & 0xFF, (host_order >> 8) & 0xFF,
                       host_order & 0xFF);
}

[[nodiscard]] std::optional<std::string> interface_name(uint64_t luid) {
    // The host LUID carries the interface index in bits 24 to 47.
    if (luid & ~(uint64_t(0xFFFFFF) << 24)) return std::nullopt;
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(luid >> 24), name) == nullptr) return std::nullopt;
    return std::string(name);
}

// The key at the start of `text` in the form `Guid::text` writes.
[[nodiscard]] std::optional<Guid> guid_from_text(std::string_view text) {
    constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (text.size() < kShape.size()) return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const char c = text[i];
        if (kShape[i] != 'X') {
            if (c != kShape[i]) return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    auto field = [&](size_t at, size_t n) {
        uint64_t v = 0;
        std::from_chars(digits.data() + at, digits.data() + at + n, v, 16);
        return v;
    };
    std::array<uint8_t, 8> tail{};
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    const auto key = Guid::from_fields(static_cast<uint32_t>(field(0, 8)), static_cast<uint16_t>(field(8, 4)),
                                       static_cast<uint16_t>(field(12, 4)), tail);
    // Read back through the one writer of the form: what it does not write
    // the same was not a key.
    if (key.text() != text.substr(0, kShape.size())) return std::nullopt;
    return key;
}

// Which end of the packet is the flow's remote one: the destination of a
// packet going out, the source of one coming in.
enum class Side { out, in };

// One condition as an nftables match, or nullopt when it has none.
[[nodiscard]] std::optional<std::string> match(const Condition& c, Side side, bool has_protocol) {
    const auto& v = c.value;
    const bool out = side == Side::out;
    if (c.field == fields::remote_address) {
        if (v.type == ValueType::v4_addr_mask) {
            if (v.v4.mask == 0) return std::string();
            return fmt::format("ip {} {}/{}", out ? "daddr" : "saddr", v4_text(v.v4.addr & v.v4.mask),
                               std::popcount(v.v4.mask));
        }
        if (v.type == ValueType::byte_array16) {
            char buf[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, v.array16.data(), buf, sizeof buf);
            return fmt::format("ip6 {} {}", out ? "daddr" : "saddr", buf);
        }
        return std::nullopt;
    }
    if (c.field == fields::local_interface) {
        auto name = interface_name(v.number);
        if (!name) return std::nullopt;
        return fmt::format("{} {}", out ? "oifname" : "iifname", quoted(*name, IF_NAMESIZE));
    }
    if (c.field == fields::protocol) return fmt::format("meta l4proto {}", v.number);
    if (c.field == fields::remote_port) {
        // The port alone covers both transports, as on the platform.
        return fmt::format("{}th {} {}", has_protocol ? "" : "meta l4proto { tcp, udp } ", out ? "dport" : "sport",
                           v.number);
    }
    // The program's sockets, whichever way the packet goes: those made in
    // the group it was started in. Without that group, no match.
    if (c.field == fields::app_id && v.type == ValueType::byte_blob) return app_groups::nftables_match(v.blob);
    return std::nullopt;
}

[[nodiscard]] std::optional<std::string> rule(const LiveFilter& lf, Side side) {
    const auto& f = lf.filter;
    const bool has_protocol = std::any_of(f.conditions.begin(), f.conditions.end(),
                                          [](const Condition& c) { return c.field == fields::protocol; });
    std::string text = v6_layer(f.layer) ? "meta nfproto ipv6" : "meta nfproto ipv4";
    // The protocol first: a port match depends on it.
    std::vector<const Condition*> ordered;
    for (const auto& c : f.conditions)
        if (c.field == fields::protocol) ordered.push_back(&c);
    for (const auto& c : f.conditions)
        if (c.field != fields::protocol) ordered.push_back(&c);
    for (const auto* c : ordered) {
        auto m = match(*c, side, has_protocol);
        if (!m) return std::nullopt;
        if (!m->empty()) text += " " + *m;
    }
    // Counted, so what the rules did to real packets can be read back.
    text += f.action == Action::permit ? " counter accept" : " counter drop";
    text += " comment " + quoted(f.key.text() + " " + f.name, kCommentLimit);
    return text;
}

// The address of a filter whose one condition is a single IPv4 host.
[[nodiscard]] std::optional<uint32_t> host_address(const LiveFilter& lf) {
    const auto& c = lf.filter.conditions;
    if (c.size() != 1 || c[0].field != fields::remote_address || c[0].value.type != ValueType::v4_addr_mask ||
        c[0].value.v4.mask != 0xFFFFFFFF)
        return std::nullopt;
    return c[0].value.v4.addr;
}

// One stretch of a chain's filters: a run of consecutive host filters of
// one action, which stands as one rule over a named set (the first match
// among them decides alike, and the kernel looks the address up at once
// instead of walking a rule per address), or a single filter. A run's set
// serves both chains of its layer group, and the other group's run of the
// same addresses too: declared once, its elements are parsed and held once.
struct Stretch {
    size_t begin = 0, end = 0;
    std::string elements;  // a run's addresses, empty for a single filter
    std::string set;       // the name of the set that holds them
};

[[nodiscard]] std::vector<Stretch> stretches(const std::vector<const LiveFilter*>& filters) {
    std::vector<Stretch> out;
    for (size_t i = 0; i < filters.size();) {
        size_t end = i;
        while (end < filters.size() && host_address(*filters[end]) &&
               filters[end]->filter.action == filters[i]->filter.action)
            ++end;
        if (end - i < kSetThreshold) {
            out.push_back({i, i + 1, {}, {}});
            ++i;
            continue;
        }
        std::unordered_set<uint32_t> seen;
        seen.reserve(end - i);
        std::string elements;
        elements.reserve((end - i) * kElementText);
        for (size_t k = i; k < end; ++k) {
            const uint32_t addr = *host_address(*filters[k]);
            if (!seen.insert(addr).second) continue;
            if (!elements.empty()) elements += ", ";
            for (int shift = 24; shift >= 0; shift -= 8) {
                char digits[4];
                auto [last, ec] = std::to_chars(digits, digits + sizeof digits, (addr >> shift) & 0xFF);
                elements.append(digits, last);
                if (shift) elements += '.';
            }
        }
        out.push_back({i, end, std::move(elements), {}});
        i = end;
    }
    return out;
}

// A run's rule, counted and named as one, after the first of its filters.
[[nodiscard]] std::string set_rule(const Stretch& run, const LiveFilter& first_filter, Side side) {
    const auto& first = first_filter.filter;
    return fmt::format(
        "meta nfproto ipv4 ip {} @{} counter {} comment {}", side == Side::out ? "daddr" : "saddr", run.set,
        first.action == Action::permit ? "accept" : "drop",
        quoted(fmt::format("{} {} and {} more", first.key.text(), first.name, run.end - run.begin - 1), kCommentLimit));
}

void chain(std::string& out, const std::string& name, const std::vector<const LiveFilter*>& filters,
           const std::vector<Stretch>& parts, Side side) {
    out += fmt::format("\tchain {} {{\n", name);
    for (const auto& part : parts) {
        if (!part.elements.empty()) {
            out += "\t\t" + set_rule(part, *filters[part.begin], side) + "\n";
        } else if (auto r = rule(*filters[part.begin], side)) {
            out += "\t\t" + *r + "\n";
        }
    }
    out += "\t}\n";
}

// The filters of one sublayer and layer group in the order they are
// judged: the highest weight first, a block before a permit of equal
// weight, then the order they were added.
[[nodiscard]] std::vector<const LiveFilter*> judged(const std::vector<const LiveFilter*>& all, const Guid& sublayer,
                                                    bool connect) {
    std::vector<const LiveFilter*> out;
    for (const auto* lf : all)
        if (lf->filter.sublayer == sublayer && connect_layer(lf->filter.layer) == connect) out.push_back(lf);
    std::stable_sort(out.begin(), out.end(), [](const LiveFilter* a, const LiveFilter* b) {
        if (a->effective_weight != b->effective_weight) return a->effective_weight > b->effective_weight;
        return a->filter.action == Action::block && b->filter.action != Action::block;
    });
    return out;
}

void sublayer_chains(std::string& out, size_t index, const LiveSubLayer& sub,
                     const std::vector<const LiveFilter*>& filters) {
    const std::string p = fmt::format("s{}_", index);
    const auto connect = judged(filters, sub.sublayer.key, true);
    const auto accept = judged(filters, sub.sublayer.key, false);
    auto connect_parts = stretches(connect);
    auto accept_parts = stretches(accept);
    // The sets first: the chains refer to them by name.
    std::unordered_map<std::string_view, std::string> sets;  // elements -> name
    for (auto* parts : {&connect_parts, &accept_parts}) {
        for (auto& part : *parts) {
            if (part.elements.empty()) continue;
            auto [it, fresh] = sets.emplace(part.elements, fmt::format("{}set{}", p, sets.size()));
            part.set = it->second;
            if (fresh)
                out += fmt::format("\tset {} {{\n\t\ttype ipv4_addr\n\t\telements = {{ {} }}\n\t}}\n", part.set,
                                   part.elements);
        }
    }
    chain(out, p + "connect_out", connect, connect_parts, Side::out);
    chain(out, p + "connect_in", connect, connect_parts, Side::in);
    chain(out, p + "accept_in", accept, accept_parts, Side::in);
    chain(out, p + "accept_out", accept, accept_parts, Side::out);
    const int priority = kFirstPriority + (0xFFFF - sub.sublayer.weight);
    const std::string comment = quoted(sub.sublayer.key.text() + " " + sub.sublayer.name, kCommentLimit);
    // Related packets (ICMP errors) belong to a connection already judged.
    out += fmt::format(
        "\tchain {0}output {{\n\t\tcomment {1}\n\t\ttype filter hook output priority {2}; policy accept;\n"
        "\t\tct state related accept\n\t\tct direction reply goto {0}accept_out\n\t\tgoto {0}connect_out\n\t}}\n",
        p, comment, priority);
    out += fmt::format(
        "\tchain {0}input {{\n\t\tcomment {1}\n\t\ttype filter hook input priority {2}; policy accept;\n"
        "\t\tct state related accept\n\t\tct direction reply goto {0}connect_in\n\t\tgoto {0}accept_in\n\t}}\n",
        p, comment, priority);
}

[[nodiscard]] std::string table_header(const Table& t) {
    return fmt::format("table inet {} {{{}", t.name, t.owned ? " flags owner;" : "");
}

// The device and inode of a process's network namespace.
[[nodiscard]] std::optional<std::pair<dev_t, ino_t>> namespace_of(const std::string& pid) {
    struct stat st {};
    if (::stat(("/proc/" + pid + "/ns/net").c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

[[nodiscard]] int parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    // "pid (name) state ppid ...": the name may hold anything but the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

[[nodiscard]] std::set<int> open_fds() {
    std::set<int> fds;
    if (DIR* d = ::opendir(kOwnFds)) {
        while (auto* e = ::readdir(d)) {
            // Not the listing's own descriptor: its number is free again after.
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.insert(std::atoi(e->d_name));
        }
        ::closedir(d);
    }
    return fds;
}

}  // namespace

bool enforcing() {
    if (host_root() == std::filesystem::path(kDefaultHostRoot)) return true;
    auto own = namespace_of("self");
    if (!own) return false;
    // A namespace someone made: an ancestor lives outside it. Our own
    // ancestors up to the first init we may look at share the machine's.
    for (int pid = parent_of("self"), depth = 0; pid > 0 && depth < kAncestorLimit; ++depth) {
        auto ns = namespace_of(std::to_string(pid));
        if (!ns) break;
        if (*ns != *own) return true;
        if (pid == 1) return false;
        pid = parent_of(std::to_string(pid));
    }
    // An init we may not look at: the kernel numbers its first namespace.
    return own->second != kMachineNamespaceInode;
}

bool session_id_form(std::string_view id) {
    return !id.empty() && id.size() <= kSessionIdLimit &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool plain_table_form(std::string_view name) {
    return name.starts_with(kPlainTablePrefix) && session_id_form(name.substr(kPlainTablePrefix.size()));
}

std::string table_name(const Owner& o) {
    return (o.dynamic ? std::string(kDynamicPrefix) : std::string(kPlainTablePrefix)) + o.session;
}

std::vector<Table> render(const std::vector<LiveSubLayer>& sublayers, const std::vector<const LiveFilter*>& filters) {
    std::vector<Table> tables;
    std::map<std::string, size_t> index;  // table name -> position
    std::map<std::string, size_t> count;  // table name -> sublayers so far
    for (const auto& sub : sublayers) {
        const std::string name = table_name(sub.owner);
        auto [it, fresh] = index.emplace(name, tables.size());
        if (fresh) {
            Table t{name, sub.owner.session, sub.owner.dynamic, {}};
            t.text = table_header(t) + "\n";
            tables.push_back(std::move(t));
        }
        sublayer_chains(tables[it->second].text, count[name]++, sub, filters);
    }
    for (auto& t : tables) t.text += "}\n";
    return tables;
}

std::vector<Table> render(const std::vector<LiveSubLayer>& sublayers, const std::list<LiveFilter>& filters) {
    std::vector<const LiveFilter*> pointers;
    for (const auto& f : filters) pointers.push_back(&f);
    return render(sublayers, pointers);
}

std::string batch(const std::vector<Table>& before, const std::vector<Table>& after, const std::string& session) {
    std::map<std::string, const Table*> old_tables, new_tables;
    for (const auto& t : before) old_tables[t.name] = &t;
    for (const auto& t : after) new_tables[t.name] = &t;
    std::string out;
    // Adding first makes the delete safe whether the table exists or not.
    auto replace = [&](const Table& t, const Table* with) {
        out += table_header(t) + " }\n";
        out += fmt::format("delete table inet {}\n", t.name);
        if (with) out += with->text;
    };
    auto others = [&](const Table& t) { return t.owned && t.session != session; };
    for (const auto& [name, t] : old_tables) {
        if (others(*t)) continue;
        auto it = new_tables.find(name);
        const Table* next = it == new_tables.end() ? nullptr : it->second;
        // Plain tables are written whole every time, so they heal.
        if (!t->owned || !next || next->text != t->text) replace(*t, next);
    }
    for (const auto& [name, t] : new_tables) {
        if (old_tables.count(name) || others(*t)) continue;
        replace(*t, t);
    }
    return out;
}

std::optional<std::vector<std::string>> plain_table_names() {
    const process::UniqueFd kernel_socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!kernel_socket) return std::nullopt;
    struct {
        nlmsghdr header;
        nfgenmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kDumpSequence;
    request.message.nfgen_family = NFPROTO_INET;
    request.message.version = NFNETLINK_V0;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (host::retry_on_eintr([&] {
            return ::sendto(kernel_socket.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to);
        }) != static_cast<ssize_t>(sizeof request))
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kKernelAnswerLimit;
    std::vector<std::string> names;
    alignas(nlmsghdr) std::array<unsigned char, kDumpBufferBytes> buffer{};
    for (;;) {
        if (host::poll_until(kernel_socket.get(), POLLIN, deadline) <= 0) return std::nullopt;
        ssize_t got = host::retry_on_eintr(
            [&] { return ::recv(kernel_socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
        if (got <= 0) return std::nullopt;
        size_t left = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != kDumpSequence) continue;
            if (h->nlmsg_type == NLMSG_DONE) return names;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            // The table's attributes follow its family header.
            const size_t head = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
            if (h->nlmsg_len < head) continue;
            const auto* at = reinterpret_cast<const unsigned char*>(h) + head;
            size_t rest = h->nlmsg_len - head;
            while (rest >= NLA_HDRLEN) {
                nlattr attribute;
                std::memcpy(&attribute, at, sizeof attribute);
                if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > rest) break;
                if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_TABLE_NAME) {
                    const auto* text = reinterpret_cast<const char*>(at + NLA_HDRLEN);
                    std::string name(text, ::strnlen(text, attribute.nla_len - NLA_HDRLEN));
                    if (plain_table_form(name)) names.push_back(std::move(name));
                }
                const size_t step = std::min<size_t>(NLA_ALIGN(attribute.nla_len), rest);
                at += step;
                rest -= step;
            }
        }
    }
}

std::optional<std::vector<PlainTable>> plain_tables(Socket& socket) {
    // The chains alone: no rule, no set element is printed.
    auto listing = socket.list("list chains inet");
    if (!listing) return std::nullopt;
    std::vector<PlainTable> out;
    PlainTable* table = nullptr;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        // "table inet NAME {", then its chains, a comment line in each.
        constexpr std::string_view kTable = "table inet ";
        if (line.starts_with("table ")) {
            table = nullptr;
            if (!line.starts_with(kTable) || !line.ends_with(" {")) continue;
            std::string name = line.substr(kTable.size(), line.size() - kTable.size() - 2);
            if (!plain_table_form(name)) continue;
            table = &out.emplace_back(PlainTable{std::move(name), {}});
            continue;
        }
        constexpr std::string_view kComment = "\t\tcomment \"";
        if (!table || !line.starts_with(kComment)) continue;
        auto key = guid_from_text(std::string_view(line).substr(kComment.size()));
        auto& keys = table->sublayers;
        if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    }
    return out;
}

std::string removal(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += fmt::format("table inet {0} {{ }}\ndelete table inet {0}\n", name);
    return out;
}

struct Socket::Impl {
    nft_ctx* ctx = nullptr;
    ~Impl() {
        if (ctx) ::nft_ctx_free(ctx);
    }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

std::expected<Socket, Status> Socket::open() {
    auto impl = std::make_unique<Impl>();
    // The library opens its netlink socket without close-on-exec: a child
    // holding it would keep a dead service's dynamic tables alive.
    const auto before = open_fds();
    impl->ctx = ::nft_ctx_new(NFT_CTX_DEFAULT);
    for (int fd : open_fds())
        if (!before.count(fd)) (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    if (!impl->ctx) return std::unexpected(kErrorAccessDenied);
    if (::nft_ctx_buffer_output(impl->ctx) != 0 || ::nft_ctx_buffer_error(impl->ctx) != 0)
        return std::unexpected(kErrorAccessDenied);
    return Socket(std::move(impl));
}

std::optional<std::string> Socket::list(const std::string& command) {
    if (::nft_run_cmd_from_buffer(impl_->ctx, command.c_str()) != 0) return std::nullopt;
    const char* text = ::nft_ctx_get_output_buffer(impl_->ctx);
    return std::string(text ? text : "");
}

Status Socket::run(const std::string& commands) {
    if (commands.empty()) return kSuccess;
    // The library's own text stays in its buffer: the status is the answer.
    return ::nft_run_cmd_from_buffer(impl_->ctx, commands.c_str()) == 0 ? kSuccess : kErrorWriteFault;
}

}  // namespace platform::wfp::nftables
