#include "wfp_store.hpp"

#include "lock_file.hpp"
#include "posix_io.hpp"
#include "wfp_nftables.hpp"
#include "wfp_report.hpp"

#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/host_root.hpp"
#include "platform/json_writer.hpp"
#include "platform/random.hpp"
#include "platform/safe_fs.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace platform::wfp::store {
namespace {

constexpr const char* kWfpFolder = "wfp";
constexpr const char* kStateFile = "state.json";
constexpr const char* kWriteLockFile = "txn.lock";
constexpr const char* kSessionsFolder = "sessions";
constexpr std::uint32_t kStateFileMode = 0644;
// A session's lock file is root's alone: a process that can open a file can
// lock it, and so would keep an ended session alive.
constexpr std::uint32_t kSessionLockMode = 0600;
// The layout of the state file: the third. The two before it had no
// version (an object per filter; then the present layout without the
// version and the kept tables) and are not read: a file in either, of this
// boot, is set aside.
constexpr uint64_t kFormatVersion = 3;
// A file this build cannot read goes here, beside it (wall clock seconds),
// with ".1", ".2", ... after a name already taken.
constexpr std::string_view kSetAsideName = "state.json.unreadable-{}";
constexpr int kSetAsideTries = 16;
// About what a filter and the rest of the state take as text, reserved at
// once for a large state.
constexpr size_t kFilterTextBytes = 150;
constexpr size_t kHeadTextBytes = 4096;
// FWP_UINT8 filter weights go up to this.
constexpr unsigned kWeightLimit = 15;

using json = nlohmann::json;

// Writes the 2 * size hex digits of data at out.
void hex_into(char* out, const uint8_t* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
}

[[nodiscard]] std::string hex(const uint8_t* data, size_t size) {
    std::string out(size * 2, '\0');
    hex_into(out.data(), data, size);
    return out;
}

[[nodiscard]] bool unhex(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

[[nodiscard]] Guid guid_unhex(const std::string& text) {
    std::vector<uint8_t> bytes;
    Guid g;
    if (unhex(text, bytes) && bytes.size() == 16)
        std::copy(bytes.begin(), bytes.end(), g.bytes.begin());
    else
        throw std::runtime_error("bad key");
    return g;
}

const char* type_tag(ValueType t) {
    switch (t) {
        case ValueType::uint8: return "uint8";
        case ValueType::uint16: return "uint16";
        case ValueType::uint64: return "uint64";
        case ValueType::byte_array16: return "byte_array16";
        case ValueType::byte_blob: return "byte_blob";
        case ValueType::v4_addr_mask: return "v4_addr_mask";
    }
    return "?";
}

[[nodiscard]] ValueType type_from_tag(const std::string& tag) {
    for (auto t : {ValueType::uint8, ValueType::uint16, ValueType::uint64, ValueType::byte_array16,
                   ValueType::byte_blob, ValueType::v4_addr_mask})
        if (tag == type_tag(t)) return t;
    throw std::runtime_error("bad value type");
}

// The file: {"generation":G,"next_filter_id":N,"boot_id":B,"version":V,
// "kept":[...],"sublayers":[...],"owners":[...],"filters":[...],
// "guids":[...]}, compact. A filter is an array, and its layer, sublayer,
// condition fields and owner are indexes into the shared "guids" and
// "owners" tables: a large set costs a few dozen bytes per filter, written
// straight into the text and read one filter at a time, never as a whole
// document tree. G is new at every write, so a process that finds the file
// it last read or wrote skips the parse. The boot id comes before anything
// that may change between builds, so that the file of an earlier boot is
// known as such whatever else it holds. V is `kFormatVersion`.

// Indexes of the few distinct GUIDs and owners a state holds.
template <typename T, typename Less>
struct Table {
    std::map<T, uint32_t, Less> index;
    std::vector<const T*> order;
    uint32_t of(const T& value) {
        auto [it, fresh] = index.emplace(value, static_cast<uint32_t>(order.size()));
        if (fresh) order.push_back(&it->first);
        return it->second;
    }
};

struct OwnerLess {
    bool operator()(const Owner& a, const Owner& b) const {
        return std::tie(a.session, a.dynamic, a.pid) < std::tie(b.session, b.dynamic, b.pid);
    }
};

[[nodiscard]] bool same_owner(const Owner& a, const Owner& b) {
    return a.session == b.session && a.pid == b.pid && a.dynamic == b.dynamic;
}

// A key as its 32 hex digits, without a temporary on the heap.
void key(platform::json::Writer& w, const Guid& g) {
    char text[2 * sizeof g.bytes];
    hex_into(text, g.bytes.data(), g.bytes.size());
    w.value(std::string_view(text, sizeof text));
}

void owner(platform::json::Writer& w, const Owner& o) {
    w.begin_array().value(o.session).value(o.dynamic).value(o.pid).end_array();
}

void value(platform::json::Writer& w, const ConditionValue& v) {
    w.value(type_tag(v.type));
    switch (v.type) {
        case ValueType::uint8:
        case ValueType::uint16:
        case ValueType::uint64: w.value(v.number); break;
        case ValueType::v4_addr_mask: w.value(v.v4.addr).value(v.v4.mask); break;
        case ValueType::byte_array16: w.value(hex(v.array16.data(), 16)); break;
        case ValueType::byte_blob: w.value(hex(v.blob.data(), v.blob.size())); break;
    }
}

}  // namespace

std::string state_text(const State& s, std::string_view generation) {
    // The owners go before the filters (a reader drops the filters of
    // ended sessions unconverted) and come in long runs of one owner: each
    // run's index is looked up once.
    Table<Owner, OwnerLess> owners;
    const Owner* run = nullptr;
    for (const auto& l : s.filters) {
        if (run && same_owner(*run, l.owner)) continue;
        run = &l.owner;
        owners.of(l.owner);
    }
    Table<Guid, std::less<Guid>> guids;
    platform::json::Writer w;
    w.reserve(s.filters.size() * kFilterTextBytes + kHeadTextBytes);
    w.begin_object()
        .member("generation", generation)
        .member("next_filter_id", s.next_filter_id)
        .member("boot_id", s.boot_id)
        .member("version", kFormatVersion);
    w.key("kept").begin_array();
    for (const auto& t : s.kept) {
        w.begin_array().value(t.name).begin_array();
        for (const auto& g : t.sublayers) key(w, g);
        w.end_array().end_array();
    }
    w.end_array();
    w.key("sublayers").begin_array();
    for (const auto& l : s.sublayers) {
        w.begin_object().key("key");
        key(w, l.sublayer.key);
        w.member("name", l.sublayer.name)
            .member("description", l.sublayer.description)
            .member("flags", l.sublayer.flags)
            .member("weight", l.sublayer.weight)
            .key("owner");
        owner(w, l.owner);
        w.end_object();
    }
    w.end_array();
    w.key("owners").begin_array();
    for (const auto* o : owners.order) owner(w, *o);
    w.end_array();
    w.key("filters").begin_array();
    run = nullptr;
    uint32_t run_index = 0;
    for (const auto& l : s.filters) {
        const auto& f = l.filter;
        if (!run || !same_owner(*run, l.owner)) {
            run = &l.owner;
            run_index = owners.of(l.owner);
        }
        w.begin_array();
        key(w, f.key);
        w.value(l.id).value(f.name).value(f.description).value(f.flags).value(guids.of(f.layer));
        w.value(guids.of(f.sublayer)).value(f.weight).begin_array();
        for (const auto& c : f.conditions) {
            w.begin_array().value(guids.of(c.field));
            value(w, c.value);
            w.end_array();
        }
        w.end_array().value(static_cast<uint32_t>(f.action)).value(run_index).end_array();
    }
    w.end_array();
    w.key("guids").begin_array();
    for (const auto* g : guids.order) key(w, *g);
    w.end_array();
    w.end_object();
    return w.take();
}

namespace {

// An unsigned number of the file that must fit `T`.
template <typename T>
[[nodiscard]] T unsigned_of(const json& j) {
    if (!j.is_number_unsigned()) throw std::runtime_error("not an unsigned number");
    const auto n = j.get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) throw std::runtime_error("number out of range");
    return static_cast<T>(n);
}

[[nodiscard]] const std::string& string_of(const json& j) {
    if (!j.is_string()) throw std::runtime_error("not a string");
    return j.get_ref<const std::string&>();
}

[[nodiscard]] Owner owner_from(const json& j) {
    if (!j.is_array() || j.size() != 3 || !j.at(1).is_boolean() || !j.at(2).is_number_integer())
        throw std::runtime_error("bad owner");
    Owner o{string_of(j.at(0)), j.at(1).get<bool>(), 0};
    const auto pid = j.at(2).get<int64_t>();
    if (!nftables::session_id_form(o.session) || pid < 0 || pid > std::numeric_limits<int>::max())
        throw std::runtime_error("bad owner");
    o.pid = static_cast<int>(pid);
    return o;
}

[[nodiscard]] ConditionValue value_from(const json& j) {
    if (!j.is_array() || j.size() < 3) throw std::runtime_error("bad condition");
    ConditionValue v;
    v.type = type_from_tag(string_of(j.at(1)));
    const size_t members = v.type == ValueType::v4_addr_mask ? 4 : 3;
    if (j.size() != members) throw std::runtime_error("bad condition");
    std::vector<uint8_t> bytes;
    switch (v.type) {
        case ValueType::uint8: v.number = unsigned_of<uint8_t>(j.at(2)); break;
        case ValueType::uint16: v.number = unsigned_of<uint16_t>(j.at(2)); break;
        case ValueType::uint64: v.number = unsigned_of<uint64_t>(j.at(2)); break;
        case ValueType::v4_addr_mask:
            v.v4.addr = unsigned_of<uint32_t>(j.at(2));
            v.v4.mask = unsigned_of<uint32_t>(j.at(3));
            break;
        case ValueType::byte_array16:
            if (!unhex(string_of(j.at(2)), bytes) || bytes.size() != 16) throw std::runtime_error("bad array16");
            std::copy(bytes.begin(), bytes.end(), v.array16.begin());
            break;
        case ValueType::byte_blob:
            if (!unhex(string_of(j.at(2)), v.blob)) throw std::runtime_error("bad blob");
            break;
    }
    return v;
}

// A filter as read, its table indexes not yet resolved (the tables may
// come after the filters in the text).
struct ReadFilter {
    LiveFilter filter;
    uint32_t layer = 0, sublayer = 0, owner = 0;
    std::vector<uint32_t> fields;
};

[[nodiscard]] ReadFilter filter_from(const json& e) {
    if (!e.is_array() || e.size() != 11 || !e.at(8).is_array()) throw std::runtime_error("bad filter");
    ReadFilter r;
    auto& f = r.filter.filter;
    f.key = guid_unhex(string_of(e.at(0)));
    r.filter.id = unsigned_of<uint64_t>(e.at(1));
    f.name = string_of(e.at(2));
    f.description = string_of(e.at(3));
    f.flags = unsigned_of<uint32_t>(e.at(4));
    r.layer = unsigned_of<uint32_t>(e.at(5));
    r.sublayer = unsigned_of<uint32_t>(e.at(6));
    if (!e.at(7).is_null()) {
        f.weight = unsigned_of<uint8_t>(e.at(7));
        if (*f.weight > kWeightLimit) throw std::runtime_error("bad weight");
    }
    for (const auto& c : e.at(8)) {
        if (!c.is_array() || c.empty()) throw std::runtime_error("bad condition");
        r.fields.push_back(unsigned_of<uint32_t>(c.at(0)));
        f.conditions.push_back({Guid{}, MatchType::equal, value_from(c)});
    }
    auto action = unsigned_of<uint32_t>(e.at(9));
    if (action != static_cast<uint32_t>(Action::block) && action != static_cast<uint32_t>(Action::permit))
        throw std::runtime_error("bad action");
    f.action = static_cast<Action>(action);
    r.owner = unsigned_of<uint32_t>(e.at(10));
    return r;
}

[[nodiscard]] KeptTable kept_from(const json& j) {
    if (!j.is_array() || j.size() != 2 || !j.at(1).is_array()) throw std::runtime_error("bad kept table");
    KeptTable k{string_of(j.at(0)), {}};
    if (!nftables::plain_table_form(k.name)) throw std::runtime_error("bad kept table");
    for (const auto& g : j.at(1)) k.sublayers.push_back(guid_unhex(string_of(g)));
    return k;
}

// An entry of one of the file's shared tables.
template <typename T>
[[nodiscard]] const T& entry(const std::vector<T>& table, uint32_t index) {
    if (index >= table.size()) throw std::runtime_error("a table index out of range");
    return table[index];
}

// Thrown from inside the parse to end it: the rest of the file is of no use.
struct EarlierBoot {};

}  // namespace

FileContent read_text(std::string_view text, std::string_view boot_id,
                      const std::function<bool(const std::string&)>& alive) {
    FileContent out;
    std::optional<uint64_t> next_filter_id;
    std::optional<std::string> file_boot;
    std::optional<uint64_t> version;
    // Each filter is converted as soon as it is whole and then left out of
    // the tree, which so holds one filter at a time. The owners come first
    // in a file this writer wrote: the filters of ended sessions (what a
    // restart finds of the run before) are then dropped unconverted.
    std::vector<ReadFilter> read;
    std::vector<bool> owner_dead;
    std::string key;
    auto keep = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) key = string_of(parsed);
        if (depth == 1 && event == json::parse_event_t::value) {
            if (key == "next_filter_id" && parsed.is_number_unsigned()) next_filter_id = parsed.get<uint64_t>();
            if (key == "version") version = parsed.is_number_unsigned() ? parsed.get<uint64_t>() : 0;
            if (key == "boot_id" && parsed.is_string()) {
                file_boot = parsed.get<std::string>();
                if (*file_boot != boot_id) throw EarlierBoot{};
            }
        }
        if (depth == 1 && key == "owners" && event == json::parse_event_t::array_end && parsed.is_array()) {
            owner_dead.clear();
            for (const auto& o : parsed) {
                const Owner owner = owner_from(o);
                owner_dead.push_back(owner.dynamic && !alive(owner.session));
            }
        }
        if (depth == 2 && key == "filters" && event == json::parse_event_t::array_end) {
            if (parsed.is_array() && !parsed.empty() && parsed.back().is_number_unsigned()) {
                const auto owner = parsed.back().get<uint64_t>();
                if (owner < owner_dead.size() && owner_dead[owner]) return false;
            }
            read.push_back(filter_from(parsed));
            return false;
        }
        return true;
    };
    json j;
    try {
        j = json::parse(text.begin(), text.end(), keep);
        if (!j.is_object()) throw std::runtime_error("not an object");
        if (!version) throw std::runtime_error("no version: the layout of an earlier build");
        if (*version != kFormatVersion) throw std::runtime_error(fmt::format("layout version {}", *version));
        if (!file_boot) throw std::runtime_error("no boot id");
    } catch (const EarlierBoot&) {
        out.kind = FileContent::Kind::earlier_boot;
        out.state.next_filter_id = next_filter_id.value_or(1);
        return out;
    } catch (const std::exception& e) {
        out.problem = e.what();
        return out;
    }
    try {
        State& s = out.state;
        out.generation = string_of(j.at("generation"));
        s.boot_id = *file_boot;
        s.next_filter_id = unsigned_of<uint64_t>(j.at("next_filter_id"));
        for (const auto& k : j.at("kept")) s.kept.push_back(kept_from(k));
        for (const auto& e : j.at("sublayers")) {
            if (!e.is_object()) throw std::runtime_error("bad sublayer");
            LiveSubLayer l;
            l.sublayer.key = guid_unhex(string_of(e.at("key")));
            l.sublayer.name = string_of(e.at("name"));
            l.sublayer.description = string_of(e.at("description"));
            l.sublayer.flags = unsigned_of<uint32_t>(e.at("flags"));
            l.sublayer.weight = unsigned_of<uint16_t>(e.at("weight"));
            l.owner = owner_from(e.at("owner"));
            s.sublayers.push_back(std::move(l));
        }
        std::vector<Guid> guids;
        for (const auto& g : j.at("guids")) guids.push_back(guid_unhex(string_of(g)));
        std::vector<Owner> owners;
        std::vector<bool> dead;
        for (const auto& o : j.at("owners")) {
            owners.push_back(owner_from(o));
            dead.push_back(owners.back().dynamic && !alive(owners.back().session));
        }
        if (!j.at("filters").is_array() || !j.at("kept").is_array() || !j.at("sublayers").is_array() ||
            !j.at("guids").is_array() || !j.at("owners").is_array())
            throw std::runtime_error("bad tables");
        for (auto& r : read) {
            // Left in the tree above when the owners came after the filters.
            r.filter.owner = entry(owners, r.owner);
            if (dead[r.owner]) continue;
            auto& f = r.filter.filter;
            f.layer = entry(guids, r.layer);
            f.sublayer = entry(guids, r.sublayer);
            for (size_t i = 0; i < r.fields.size(); ++i) f.conditions[i].field = entry(guids, r.fields[i]);
            // Follows from the filter alone: not kept in the file.
            r.filter.effective_weight = effective_weight(f);
            s.filters.push_back(std::move(r.filter));
        }
    } catch (const std::exception& e) {
        out.state = State{};
        out.generation.clear();
        out.problem = e.what();
        return out;
    }
    out.kind = FileContent::Kind::state;
    return out;
}

namespace {

// Which file a process last read or wrote: its generation and its
// identity on disk. A file found with both unchanged is that one, and what
// it holds is taken from here instead of parsed again.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// This process's copy of the file for write transactions (which the
// write lock keeps to one at a time), and what it was read from.
struct Kept {
    std::string generation;
    FileIdentity identity;
    std::shared_ptr<State> state;
};
std::mutex kept_mutex;
std::optional<Kept> kept;

[[nodiscard]] FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

[[nodiscard]] std::string generation_prefix(std::string_view generation) {
    return "{\"generation\":" + platform::json::quoted(generation);
}

[[nodiscard]] std::string new_generation() {
    std::array<std::byte, 16> raw{};
    (void)platform::random::fill(raw);
    return hex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// What a load found of the file.
struct Found {
    bool file = false;
    FileContent::Kind kind = FileContent::Kind::unreadable;
    std::shared_ptr<State> state;  // `state`: what it holds
    uint64_t next_filter_id = 1;   // `earlier_boot`: where ids go on
    std::string problem;           // `unreadable`
};

// Whether an owner's objects still exist: a dynamic session's end with it.
[[nodiscard]] bool owner_alive(const Owner& o) { return !o.dynamic || session_alive(o.session); }

// The committed state as the file holds it, less the objects of ended
// sessions. With `reuse`, the kept copy when the file is the one it was
// read from or written as, and what is read is kept.
[[nodiscard]] std::expected<Found, Status> read_state(const std::filesystem::path& path, bool reuse,
                                                      std::string_view boot) {
    Found found;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (reuse) forget();
        return found;
    }
    found.file = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::unexpected(kErrorInvalidData);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (reuse) forget();
        found.problem = "not a regular file";
        return found;
    }
    const FileIdentity identity = identity_of(st);
    if (reuse) {
        std::lock_guard lock(kept_mutex);
        if (kept && kept->identity == identity) {
            const std::string prefix = generation_prefix(kept->generation);
            std::string head(prefix.size(), '\0');
            if (::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) && head == prefix) {
                ::close(fd);
                found.kind = FileContent::Kind::state;
                found.state = kept->state;
                return found;
            }
        }
    }
    std::string text;
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = host::retry_on_eintr([&] { return ::pread(fd, text.data() + got, text.size() - got, off_t(got)); });
        if (n < 0) {
            // Not the file's fault: nothing is set aside for it.
            ::close(fd);
            return std::unexpected(kErrorInvalidData);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    FileContent content = read_text(text, boot, [](const std::string& id) { return session_alive(id); });
    found.kind = content.kind;
    found.next_filter_id = content.state.next_filter_id;
    found.problem = std::move(content.problem);
    if (content.kind == FileContent::Kind::state) found.state = std::make_shared<State>(std::move(content.state));
    if (reuse) {
        std::lock_guard lock(kept_mutex);
        if (found.state && !content.generation.empty() && got == static_cast<size_t>(st.st_size))
            kept = Kept{content.generation, identity, found.state};
        else
            kept.reset();
    }
    return found;
}

// Moves a file this build cannot read out of the way, beside it and never
// over one moved before, so that nothing of it is lost.
[[nodiscard]] bool set_aside(const std::filesystem::path& path, std::string_view problem) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::clock::wall_now().time_since_epoch()).count();
    std::string failure;
    for (int n = 0; n < kSetAsideTries; ++n) {
        std::string name = fmt::format(fmt::runtime(kSetAsideName), seconds);
        if (n) name += fmt::format(".{}", n);
        const auto aside = path.parent_path() / name;
        auto moved = platform::safe_fs::move_no_replace(path, aside);
        if (moved) {
            detail::report(fmt::format(
                "The filtering state file {} could not be read ({}); moved to {}, and the model goes on without its "
                "records",
                path.string(), problem, aside.string()));
            return true;
        }
        failure = moved.error().text;
        if (moved.error().code != EEXIST) break;
    }
    detail::report(fmt::format("The filtering state file {} could not be read ({}) nor moved aside: {}", path.string(),
                               problem, failure));
    return false;
}

// Lifts the objects that are no longer live out of a loaded state.
void drop_dead(State& s) {
    std::map<std::string, bool> alive;
    auto live = [&](const Owner& o) {
        if (!o.dynamic) return true;
        auto it = alive.find(o.session);
        if (it == alive.end()) it = alive.emplace(o.session, owner_alive(o)).first;
        return it->second;
    };
    std::erase_if(s.sublayers, [&](const LiveSubLayer& l) { return !live(l.owner); });
    // A filter cannot outlive its sublayer.
    std::erase_if(s.filters, [&](const LiveFilter& l) {
        if (!live(l.owner)) return true;
        for (const auto& sl : s.sublayers)
            if (sl.sublayer.key == l.filter.sublayer) return false;
        return true;
    });
}

}  // namespace

std::filesystem::path wfp_dir() { return platform::host_root() / kWfpFolder; }

Status ensure_dir() {
    // The model is what the traffic filters are made from and what `wfp
    // decide` answers from: only root may change it.
    if (::geteuid() != 0) return kErrorAccessDenied;
    std::error_code ec;
    auto dir = wfp_dir();
    std::filesystem::create_directories(dir / kSessionsFolder, ec);
    for (const auto& d : {dir, dir / kSessionsFolder}) {
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorAccessDenied;
        if (st.st_uid != 0) return kErrorAccessDenied;
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            if (::chmod(d.c_str(), 0755) != 0) return kErrorAccessDenied;
        }
    }
    return kSuccess;
}

namespace {

// The live state read (or, with `for_change`, kept) and trimmed in place:
// what is dropped is gone for good, so the kept copy still stands for the
// file.
[[nodiscard]] std::expected<ForChange, Status> load(bool for_change) {
    const auto boot = platform::clock::boot_id();
    const auto path = wfp_dir() / kStateFile;
    auto found = read_state(path, for_change, boot);
    if (!found) return std::unexpected(found.error());
    ForChange out;
    if (found->kind == FileContent::Kind::state) {
        out.state = std::move(found->state);
        out.complete = true;
    } else {
        // A file this build cannot read would otherwise stop every change
        // for good. Readers leave it to the next writer.
        if (found->file && found->kind == FileContent::Kind::unreadable) {
            if (!for_change || !set_aside(path, found->problem)) return std::unexpected(kErrorInvalidData);
        }
        // No record, or one of an earlier boot, whose objects the machine's
        // restart took with it (no object is ever persistent).
        out.state = std::make_shared<State>();
        out.state->next_filter_id = found->next_filter_id;
        out.state->boot_id = boot;
    }
    drop_dead(*out.state);
    return out;
}

}  // namespace

std::expected<State, Status> load_live() {
    auto s = load(false);
    if (!s) return std::unexpected(s.error());
    return std::move(*s->state);
}

std::expected<ForChange, Status> load_for_change() { return load(true); }

Status save(const std::shared_ptr<State>& state) {
    const std::string generation = new_generation();
    const auto path = wfp_dir() / kStateFile;
    std::lock_guard lock(kept_mutex);
    kept.reset();
    if (!atomic_file::write_replacing(path, state_text(*state, generation), kStateFileMode)) return kErrorWriteFault;
    // Writers hold the write lock, so the file found now is the one just
    // written.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) kept = Kept{generation, identity_of(st), state};
    return kSuccess;
}

void forget() {
    std::lock_guard lock(kept_mutex);
    kept.reset();
}

bool storable_text(std::string_view text) { return utf8::is_valid(text); }

std::expected<SessionLock, Status> create_session_lock() {
    std::array<std::byte, 8> raw{};
    if (!platform::random::fill(raw)) return std::unexpected(kErrorAccessDenied);
    SessionLock lock;
    lock.id = hex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    auto dir = wfp_dir() / kSessionsFolder;
    auto temp = dir / (lock.id + ".new");
    auto final_path = dir / (lock.id + ".lock");
    // Locked before it gets its final name, so no reader ever sees an
    // unlocked lock file of a live session.
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSessionLockMode);
    if (fd < 0) return std::unexpected(kErrorAccessDenied);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), final_path.c_str()) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(kErrorAccessDenied);
    }
    lock.fd = fd;
    return lock;
}

void release_session_lock(SessionLock& lock) {
    if (lock.fd < 0) return;
    auto path = wfp_dir() / kSessionsFolder / (lock.id + ".lock");
    ::unlink(path.c_str());
    ::close(lock.fd);
    lock.fd = -1;
}

bool session_alive(const std::string& id) {
    auto path = wfp_dir() / kSessionsFolder / (id + ".lock");
    // Read from the kernel's list of locks, so the answer is the same for
    // root and for a user who may not open the file.
    const bool held = host::lock_file_held(path);
    if (!held && ::geteuid() == 0) ::unlink(path.c_str());
    return held;
}

std::expected<int, Status> lock_writes(std::chrono::milliseconds wait) {
    auto fd = host::take_lock_file(wfp_dir() / kWriteLockFile, std::chrono::steady_clock::now() + wait);
    if (!fd) return std::unexpected(fd.error() == EWOULDBLOCK ? kTimeout : kErrorAccessDenied);
    return *fd;
}

void unlock_writes(int fd) {
    if (fd >= 0) ::close(fd);
}

uint64_t effective_weight(const Filter& filter) {
    // An explicit FWP_UINT8 weight is the top four bits; below that the
    // engine ranks by how many conditions a filter has. An engine-assigned
    // weight stays below every explicit one.
    uint64_t conditions = std::min<uint64_t>(filter.conditions.size(), 15);
    uint64_t w = conditions << 52;
    if (filter.weight) w |= (uint64_t(*filter.weight) << 60) | (uint64_t(1) << 59);
    return w;
}

}  // namespace platform::wfp::store
