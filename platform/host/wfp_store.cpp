#include "wfp_store.hpp"

#include "posix_io.hpp"

#include "platform/atomic_file.hpp"
#include "platform/host_root.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace platform::wfp::store {
namespace {

constexpr const char* kWfpFolder = "wfp";
constexpr const char* kStateFile = "state.json";
constexpr const char* kWriteLockFile = "txn.lock";
constexpr const char* kSessionsFolder = "sessions";
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr auto kLockPollInterval = std::chrono::milliseconds(5);
constexpr std::uint32_t kStateFileMode = 0644;

using json = nlohmann::json;

[[nodiscard]] std::string hex(const uint8_t* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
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

std::string guid_hex(const Guid& g) { return hex(g.bytes.data(), g.bytes.size()); }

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

json owner_json(const Owner& o) { return {{"session", o.session}, {"dynamic", o.dynamic}, {"pid", o.pid}}; }
[[nodiscard]] Owner owner_from(const json& j) {
    return {j.at("session").get<std::string>(), j.at("dynamic").get<bool>(), j.at("pid").get<int>()};
}

[[nodiscard]] json value_json(const ConditionValue& v) {
    json j{{"type", type_tag(v.type)}};
    switch (v.type) {
        case ValueType::uint8:
        case ValueType::uint16:
        case ValueType::uint64: j["number"] = v.number; break;
        case ValueType::v4_addr_mask:
            j["addr"] = v.v4.addr;
            j["mask"] = v.v4.mask;
            break;
        case ValueType::byte_array16: j["bytes"] = hex(v.array16.data(), 16); break;
        case ValueType::byte_blob: j["bytes"] = hex(v.blob.data(), v.blob.size()); break;
    }
    return j;
}

[[nodiscard]] ConditionValue value_from(const json& j) {
    ConditionValue v;
    v.type = type_from_tag(j.at("type").get<std::string>());
    std::vector<uint8_t> bytes;
    switch (v.type) {
        case ValueType::uint8:
        case ValueType::uint16:
        case ValueType::uint64: v.number = j.at("number").get<uint64_t>(); break;
        case ValueType::v4_addr_mask:
            v.v4.addr = j.at("addr").get<uint32_t>();
            v.v4.mask = j.at("mask").get<uint32_t>();
            break;
        case ValueType::byte_array16:
            if (!unhex(j.at("bytes").get<std::string>(), bytes) || bytes.size() != 16)
                throw std::runtime_error("bad array16");
            std::copy(bytes.begin(), bytes.end(), v.array16.begin());
            break;
        case ValueType::byte_blob:
            if (!unhex(j.at("bytes").get<std::string>(), v.blob)) throw std::runtime_error("bad blob");
            break;
    }
    return v;
}

[[nodiscard]] json state_json(const State& s) {
    json subs = json::array();
    for (const auto& l : s.sublayers) {
        subs.push_back({{"key", guid_hex(l.sublayer.key)},
                        {"name", l.sublayer.name},
                        {"description", l.sublayer.description},
                        {"flags", l.sublayer.flags},
                        {"weight", l.sublayer.weight},
                        {"owner", owner_json(l.owner)}});
    }
    json filters = json::array();
    for (const auto& l : s.filters) {
        const auto& f = l.filter;
        json conds = json::array();
        for (const auto& c : f.conditions)
            conds.push_back({{"field", guid_hex(c.field)}, {"value", value_json(c.value)}});
        filters.push_back({{"key", guid_hex(f.key)},
                           {"id", l.id},
                           {"name", f.name},
                           {"description", f.description},
                           {"flags", f.flags},
                           {"layer", guid_hex(f.layer)},
                           {"sublayer", guid_hex(f.sublayer)},
                           {"weight", f.weight ? json(*f.weight) : json(nullptr)},
                           {"effective_weight", l.effective_weight},
                           {"conditions", conds},
                           {"action", static_cast<uint32_t>(f.action)},
                           {"owner", owner_json(l.owner)}});
    }
    return {{"boot_id", s.boot_id}, {"next_filter_id", s.next_filter_id}, {"sublayers", subs}, {"filters", filters}};
}

[[nodiscard]] State state_from(const json& j) {
    State s;
    s.boot_id = j.at("boot_id").get<std::string>();
    s.next_filter_id = j.at("next_filter_id").get<uint64_t>();
    for (const auto& e : j.at("sublayers")) {
        LiveSubLayer l;
        l.sublayer.key = guid_unhex(e.at("key").get<std::string>());
        l.sublayer.name = e.at("name").get<std::string>();
        l.sublayer.description = e.at("description").get<std::string>();
        l.sublayer.flags = e.at("flags").get<uint32_t>();
        l.sublayer.weight = e.at("weight").get<uint16_t>();
        l.owner = owner_from(e.at("owner"));
        s.sublayers.push_back(std::move(l));
    }
    for (const auto& e : j.at("filters")) {
        LiveFilter l;
        auto& f = l.filter;
        f.key = guid_unhex(e.at("key").get<std::string>());
        l.id = e.at("id").get<uint64_t>();
        f.name = e.at("name").get<std::string>();
        f.description = e.at("description").get<std::string>();
        f.flags = e.at("flags").get<uint32_t>();
        f.layer = guid_unhex(e.at("layer").get<std::string>());
        f.sublayer = guid_unhex(e.at("sublayer").get<std::string>());
        if (!e.at("weight").is_null()) f.weight = e.at("weight").get<uint8_t>();
        l.effective_weight = e.at("effective_weight").get<uint64_t>();
        for (const auto& c : e.at("conditions"))
            f.conditions.push_back(
                {guid_unhex(c.at("field").get<std::string>()), MatchType::equal, value_from(c.at("value"))});
        auto action = e.at("action").get<uint32_t>();
        if (action != static_cast<uint32_t>(Action::block) && action != static_cast<uint32_t>(Action::permit))
            throw std::runtime_error("bad action");
        f.action = static_cast<Action>(action);
        l.owner = owner_from(e.at("owner"));
        s.filters.push_back(std::move(l));
    }
    return s;
}

// The state text this process last read or wrote, with what it holds: a
// transaction that finds the file as it was left skips the parse, which
// depends on the text alone and costs most of a large set's commit.
struct Parsed {
    std::string text;
    State state;
};
std::mutex parsed_mutex;
std::optional<Parsed> parsed;

[[nodiscard]] State parse_state(std::string text) {
    std::lock_guard lock(parsed_mutex);
    if (parsed && parsed->text == text) return parsed->state;
    State s = state_from(json::parse(text));
    parsed = Parsed{std::move(text), s};
    return s;
}

void remember_state(std::string text, State state) {
    std::lock_guard lock(parsed_mutex);
    parsed = Parsed{std::move(text), std::move(state)};
}

// Lifts the objects that are no longer live out of a loaded state.
void drop_dead(State& s) {
    std::map<std::string, bool> alive;
    auto live = [&](const Owner& o) {
        if (!o.dynamic) return true;
        auto it = alive.find(o.session);
        if (it == alive.end()) it = alive.emplace(o.session, session_alive(o.session)).first;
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

std::string current_boot_id() {
    std::ifstream in(kBootIdFile);
    std::string id;
    std::getline(in, id);
    return id;
}

std::expected<State, Status> load_live() {
    State s;
    auto boot = current_boot_id();
    std::ifstream in(wfp_dir() / kStateFile, std::ios::binary);
    if (in) {
        std::stringstream buffer;
        buffer << in.rdbuf();
        try {
            s = parse_state(std::move(buffer).str());
        } catch (const std::exception&) {
            return std::unexpected(kErrorInvalidData);
        }
    }
    if (s.boot_id != boot) {
        // The machine restarted: nothing of the platform survives a boot
        // (no object is ever persistent).
        uint64_t next = s.next_filter_id;
        s = State{};
        s.next_filter_id = next;
        s.boot_id = boot;
    }
    drop_dead(s);
    return s;
}

Status save(const State& state) {
    const json document = state_json(state);
    std::string text = document.dump();
    if (!atomic_file::write_replacing(wfp_dir() / kStateFile, text, kStateFileMode)) return kErrorWriteFault;
    // Read back from the document, not taken as given: what the next
    // transaction starts from is exactly what the file holds.
    try {
        remember_state(std::move(text), state_from(document));
    } catch (const std::exception&) {
        // The next transaction parses the file instead.
    }
    return kSuccess;
}

bool storable_text(std::string_view text) {
    try {
        (void)json(std::string(text)).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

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
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Another open file description: even this process's own live lock
    // refuses us, so the answer is the same from inside and outside.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (!held && ::geteuid() == 0) ::unlink(path.c_str());
    return held;
}

std::expected<int, Status> lock_writes(std::chrono::milliseconds wait) {
    auto path = wfp_dir() / kWriteLockFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(kErrorAccessDenied);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (host::retry_on_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected(kErrorAccessDenied);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return std::unexpected(kTimeout);
        }
        std::this_thread::sleep_for(kLockPollInterval);
    }
    return fd;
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
