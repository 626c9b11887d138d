#pragma once
// Reading the filtering platform's live objects and deciding a flow the way
// the platform does. Used by the `wfp` host tool and by tests; the service
// itself never reads the platform back.

#include "platform/wfp.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::wfp {

// Who owns an object: the session that added it, whether that session is
// dynamic, and its process.
struct Owner {
    std::string session;
    bool dynamic = false;
    int pid = 0;
};

struct LiveSubLayer {
    SubLayer sublayer;
    Owner owner;
};

struct LiveFilter {
    Filter filter;
    uint64_t id = 0;
    uint64_t effective_weight = 0;
    Owner owner;
};

// Objects in the order they were added.
struct Snapshot {
    std::vector<LiveSubLayer> sublayers;
    std::vector<LiveFilter> filters;
};

// The committed, live state: objects of ended dynamic sessions and of an
// earlier boot are not in it.
[[nodiscard]] std::expected<Snapshot, std::string> snapshot();

// Every object as JSON (key, name, layer, weight, conditions, action,
// owning session, whether dynamic), indented by two spaces.
[[nodiscard]] std::string dump_json(const Snapshot& snapshot);

// The nftables tables these objects stand for, as `nft -f` reads them: what
// a commit puts in force where the model acts on real traffic (see
// wfp_nftables.hpp in the host layer).
[[nodiscard]] std::string nftables_rules(const Snapshot& snapshot);

// One connection attempt as a layer sees it. A field left empty matches no
// condition on it.
struct Flow {
    Guid layer;
    std::optional<std::array<uint8_t, 4>> remote_v4;
    std::optional<std::array<uint8_t, 16>> remote_v6;
    std::optional<uint16_t> remote_port;
    std::optional<uint8_t> protocol;
    std::optional<uint64_t> interface_luid;
    std::optional<std::vector<uint8_t>> app_id;
};

enum class Verdict { permit, block };

struct Decision {
    Verdict verdict = Verdict::permit;
    // The filter that decided; none when no filter matched (permit).
    std::optional<LiveFilter> filter;
};

// Sublayers in weight order; within one, the matching filter with the
// highest weight decides (a block before a permit of equal weight); a block
// in any sublayer wins; no match permits.
[[nodiscard]] Decision decide(const Snapshot& snapshot, const Flow& flow);

}  // namespace platform::wfp
