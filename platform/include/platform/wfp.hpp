#pragma once
// The filtering platform as the service programs it: engine sessions,
// transactions, sublayers, filters and application ids.
//
// The host backend is a model that keeps the platform's object rules (keys,
// "already exists" and "not found" statuses, all-or-nothing commits, one
// write transaction at a time across processes, dynamic objects that die
// with their session or process, plain ones that last until a reboot) in
// files under <host root>/wfp/, where the `wfp` tool dumps them and decides
// flows. Where it acts on real traffic (see host/wfp_nftables.hpp), every
// commit also replaces the nftables tables the objects stand for, in one
// batch, before the model is written: a commit the kernel refuses changes
// neither.
//
// Texts (display names, descriptions, paths) are UTF-8 here (an add with
// other bytes gives kErrorInvalidParameter); a Windows backend converts them
// to NUL-terminated UTF-16 at the call.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wfp {

// A 32-bit platform status (0 is success).
using Status = uint32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kErrorFileNotFound = 2;
inline constexpr Status kErrorAccessDenied = 5;
inline constexpr Status kErrorInvalidHandle = 6;
inline constexpr Status kErrorInvalidData = 13;
inline constexpr Status kErrorWriteFault = 29;
inline constexpr Status kErrorInvalidParameter = 87;
inline constexpr Status kFilterNotFound = 0x80320003;
inline constexpr Status kLayerNotFound = 0x80320004;
inline constexpr Status kSublayerNotFound = 0x80320007;
inline constexpr Status kAlreadyExists = 0x80320009;
inline constexpr Status kInUse = 0x8032000A;
inline constexpr Status kNoTxnInProgress = 0x8032000D;
inline constexpr Status kTxnInProgress = 0x8032000E;
inline constexpr Status kTimeout = 0x80320012;
inline constexpr Status kLifetimeMismatch = 0x80320016;
inline constexpr Status kInvalidFlags = 0x8032001E;
inline constexpr Status kInvalidNetMask = 0x8032001F;
inline constexpr Status kNullDisplayName = 0x80320023;
inline constexpr Status kInvalidWeight = 0x80320025;
inline constexpr Status kTypeMismatch = 0x80320027;

// A GUID as the 16 bytes of the structure in memory order.
struct Guid {
    std::array<uint8_t, 16> bytes{};

    // The 16 characters taken byte for byte; never parsed as text.
    [[nodiscard]] static constexpr Guid from_ascii(const char (&chars)[17]) {
        Guid g;
        for (size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(chars[i]);
        return g;
    }
    // The registry form {d1-d2-d3-d4[0..1]-d4[2..7]}: the first three
    // members little-endian in memory, the last eight bytes as written.
    [[nodiscard]] static constexpr Guid from_fields(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
        Guid g;
        for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
        for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
        for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
        for (int i = 0; i < 8; ++i) g.bytes[8 + i] = d4[i];
        return g;
    }
    [[nodiscard]] bool is_zero() const {
        for (auto b : bytes)
            if (b != 0) return false;
        return true;
    }
    // "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}".
    [[nodiscard]] std::string text() const;
    // The 16 bytes as characters when all are printable ASCII.
    [[nodiscard]] std::optional<std::string> ascii() const;
    auto operator<=>(const Guid&) const = default;
};

namespace layers {
inline constexpr Guid connect_v4 =
    Guid::from_fields(0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82});
inline constexpr Guid accept_v4 =
    Guid::from_fields(0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50});
inline constexpr Guid connect_v6 =
    Guid::from_fields(0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4});
inline constexpr Guid accept_v6 =
    Guid::from_fields(0xA3B42C97, 0x9F04, 0x4672, {0xB8, 0x7E, 0xCE, 0xE9, 0xC4, 0x83, 0x25, 0x7F});
}  // namespace layers

namespace fields {
inline constexpr Guid remote_address =
    Guid::from_fields(0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45});
inline constexpr Guid local_interface =
    Guid::from_fields(0x4CD62A49, 0x59C3, 0x4969, {0xB7, 0xF3, 0xBD, 0xA5, 0xD3, 0x28, 0x90, 0xA4});
inline constexpr Guid protocol =
    Guid::from_fields(0x3971EF2B, 0x623E, 0x4F9A, {0x8C, 0xB1, 0x6E, 0x79, 0xB8, 0x06, 0xB9, 0xA7});
inline constexpr Guid remote_port =
    Guid::from_fields(0xC35A604D, 0xD22B, 0x4E1A, {0x91, 0xB4, 0x68, 0xF6, 0x74, 0xEE, 0x67, 0x4B});
inline constexpr Guid app_id =
    Guid::from_fields(0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71});
}  // namespace fields

// The platform names, for dumps and messages; nullopt for unknown ones.
[[nodiscard]] std::optional<std::string_view> layer_name(const Guid& layer);
[[nodiscard]] std::optional<std::string_view> field_name(const Guid& field);

enum class ValueType { uint8, uint16, uint64, byte_array16, byte_blob, v4_addr_mask };

// FWP_V4_ADDR_MASK: both values in host byte order (127.0.0.0 is 0x7F000000).
struct V4AddrMask {
    uint32_t addr = 0;
    uint32_t mask = 0;
    bool operator==(const V4AddrMask&) const = default;
};

struct ConditionValue {
    ValueType type = ValueType::uint8;
    uint64_t number = 0;  // uint8, uint16, uint64
    V4AddrMask v4{};
    std::array<uint8_t, 16> array16{};
    std::vector<uint8_t> blob;

    [[nodiscard]] static ConditionValue u8(uint8_t v) { return {ValueType::uint8, v, {}, {}, {}}; }
    [[nodiscard]] static ConditionValue u16(uint16_t v) { return {ValueType::uint16, v, {}, {}, {}}; }
    [[nodiscard]] static ConditionValue u64(uint64_t v) { return {ValueType::uint64, v, {}, {}, {}}; }
    [[nodiscard]] static ConditionValue addr_mask(uint32_t addr, uint32_t mask) {
        return {ValueType::v4_addr_mask, 0, {addr, mask}, {}, {}};
    }
    [[nodiscard]] static ConditionValue bytes16(std::array<uint8_t, 16> v) {
        return {ValueType::byte_array16, 0, {}, v, {}};
    }
    [[nodiscard]] static ConditionValue byte_blob(std::vector<uint8_t> v) {
        return {ValueType::byte_blob, 0, {}, {}, std::move(v)};
    }
    bool operator==(const ConditionValue&) const = default;
};

enum class MatchType { equal };

struct Condition {
    Guid field;
    MatchType match = MatchType::equal;
    ConditionValue value;
    bool operator==(const Condition&) const = default;
};

enum class Action : uint32_t { block = 0x1001, permit = 0x1002 };

struct SubLayer {
    Guid key;  // zero: the engine assigns one
    std::string name;
    std::string description;
    uint32_t flags = 0;
    uint16_t weight = 0;
    bool operator==(const SubLayer&) const = default;
};

struct Filter {
    Guid key;  // zero: the engine assigns one
    std::string name;
    std::string description;
    uint32_t flags = 0;
    Guid layer;
    Guid sublayer;
    std::optional<uint8_t>
        weight;  // FWP_UINT8 0..15; nullopt is FWP_EMPTY (the engine chooses, below any explicit weight)
    std::vector<Condition> conditions;
    Action action = Action::block;
    bool operator==(const Filter&) const = default;
};

inline constexpr uint32_t kSessionFlagDynamic = 1;

struct SessionOptions {
    uint32_t flags = 0;
    // How long a transaction begin waits for another session's write
    // transaction; 0 takes the platform default.
    uint32_t txn_wait_timeout_ms = 0;
};

// An open engine session (the engine handle). Dropping it closes it.
//
// Hazard: the objects a dynamic session adds live exactly as long as the
// session: closing it, or the end of the process for any reason (kill -9
// included), removes them. A plain session's objects stay until deleted by
// key or until the machine restarts.
class Engine {
public:
    [[nodiscard]] static std::expected<Engine, Status> open(const SessionOptions& session);

    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    ~Engine();

    // Aborts an open transaction; a dynamic session's objects go with it.
    [[nodiscard]] Status close();
    [[nodiscard]] bool is_open() const;

    // One write transaction per session; another session's blocks the begin
    // until the wait time-out (then kTimeout). A failing call inside the
    // transaction changes nothing by itself: only commit applies, only abort
    // (or closing the session) discards. Outside a transaction every call
    // is applied at once.
    [[nodiscard]] Status transaction_begin(uint32_t flags = 0);
    [[nodiscard]] Status transaction_commit();
    [[nodiscard]] Status transaction_abort();

    [[nodiscard]] Status sublayer_add(const SubLayer& sublayer);
    [[nodiscard]] Status sublayer_delete_by_key(const Guid& key);
    // `id` receives the engine-assigned filter id when given.
    // Taken by value: a filter built for the call is moved into the model.
    [[nodiscard]] Status filter_add(Filter filter, uint64_t* id = nullptr);
    [[nodiscard]] Status filter_delete_by_key(const Guid& key);

    struct Impl;

private:
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where the host model reports what it mended of its own accord: a state
// file it could not read, set aside, and the tables in force that no record
// stood for, removed or kept. A program with a log of its own sends these
// there; unset, they go to standard error. A Windows backend has none.
void set_report_sink(std::function<void(std::string_view)> sink);

// The application id of a program (FwpmGetAppIdFromFileName0). The blob is
// released with the vector, which stands in for FwpmFreeMemory0.
// A path that names nothing gives kErrorFileNotFound.
// Where filters act on real traffic, a filter on it matches the processes
// started from that path with `process::SpawnOptions::app_id_group`.
[[nodiscard]] std::expected<std::vector<uint8_t>, Status> app_id_from_file_name(std::string_view path);

}  // namespace platform::wfp
