// Reading the model back: the dump and the platform's arbitration.

#include "platform/wfp_inspect.hpp"
#include "wfp_nftables.hpp"
#include "wfp_store.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace platform::wfp {
namespace {

using ojson = nlohmann::ordered_json;

// Takes the address with its first octet in the top byte: 0xC0A80001 gives 192.168.0.1.
[[nodiscard]] std::string v4_text(uint32_t host_order) {
    return fmt::format("{}.{}.{}.{}", host_order >> 24, (host_order >> 16) & 0xFF, (host_order >> 8) & 0xFF,
                       host_order & 0xFF);
}

[[nodiscard]] std::string hex(const uint8_t* data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", data[i]);
    return s;
}

// The readable form goes in a second member, name plus "_ascii", and only when the key has one, so
// readers must treat it as optional.
void put_key(ojson& j, const char* name, const Guid& key) {
    j[name] = key.text();
    if (auto a = key.ascii()) j[std::string(name) + "_ascii"] = *a;
}

[[nodiscard]] ojson value_json(const ConditionValue& v) {
    ojson j;
    switch (v.type) {
        case ValueType::uint8:
            j["type"] = "FWP_UINT8";
            j["value"] = v.number;
            break;
        case ValueType::uint16:
            j["type"] = "FWP_UINT16";
            j["value"] = v.number;
            break;
        case ValueType::uint64:
            j["type"] = "FWP_UINT64";
            j["value"] = v.number;
            break;
        case ValueType::v4_addr_mask:
            j["type"] = "FWP_V4_ADDR_MASK";
            j["value"] = {{"address", v4_text(v.v4.addr)}, {"mask", v4_text(v.v4.mask)}};
            break;
        case ValueType::byte_array16: {
            j["type"] = "FWP_BYTE_ARRAY16_TYPE";
            char buf[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, v.array16.data(), buf, sizeof buf);
            j["value"] = buf;
            break;
        }
        case ValueType::byte_blob: {
            j["type"] = "FWP_BYTE_BLOB_TYPE";
            j["value"] = hex(v.blob.data(), v.blob.size());
            // The host app id is a NUL-terminated path: show it.
            if (!v.blob.empty() && v.blob.back() == 0) j["text"] = std::string(v.blob.begin(), v.blob.end() - 1);
            break;
        }
    }
    return j;
}

ojson owner_json(const Owner& o) { return {{"session", o.session}, {"dynamic", o.dynamic}, {"owner_pid", o.pid}}; }

// A property the flow leaves unset fails the condition rather than being ignored, so a flow must
// carry each value that a filter tests.
[[nodiscard]] bool matches(const Condition& c, const Flow& flow) {
    const auto& v = c.value;
    if (c.field == fields::remote_address) {
        if (v.type == ValueType::v4_addr_mask) {
            if (!flow.remote_v4) return false;
            const auto& a = *flow.remote_v4;
            uint32_t addr = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
            return (addr & v.v4.mask) == (v.v4.addr & v.v4.mask);
        }
        return flow.remote_v6 && *flow.remote_v6 == v.array16;
    }
    if (c.field == fields::local_interface) return flow.interface_luid && *flow.interface_luid == v.number;
    if (c.field == fields::protocol) return flow.protocol && *flow.protocol == v.number;
    if (c.field == fields::remote_port) return flow.remote_port && *flow.remote_port == v.number;
    if (c.field == fields::app_id) return flow.app_id && *flow.app_id == v.blob;
    // An unknown field counts as a mismatch, which takes its whole filter out of the decision
    // instead of widening what it matches.
    return false;
}

}  // namespace

std::expected<Snapshot, std::string> snapshot() {
    auto state = store::load_live();
    if (!state) return std::unexpected(fmt::format("cannot read the filtering state: error {}", state.error()));
    // The loaded state is local, so its filters are moved element by element into the snapshot's
    // own container.
    return Snapshot{std::move(state->sublayers),
                    {std::make_move_iterator(state->filters.begin()), std::make_move_iterator(state->filters.end())}};
}

std::string dump_json(const Snapshot& snap) {
    ojson subs = ojson::array();
    for (const auto& l : snap.sublayers) {
        ojson j;
        put_key(j, "key", l.sublayer.key);
        j["name"] = l.sublayer.name;
        j["description"] = l.sublayer.description;
        j["weight"] = l.sublayer.weight;
        j["flags"] = l.sublayer.flags;
        // Merges session, dynamic and owner_pid into the entry itself, not into a nested object.
        // The same is done for filters below.
        j.update(owner_json(l.owner));
        subs.push_back(std::move(j));
    }
    ojson filters = ojson::array();
    for (const auto& l : snap.filters) {
        const auto& f = l.filter;
        ojson j;
        put_key(j, "key", f.key);
        j["id"] = l.id;
        j["name"] = f.name;
        auto layer = layer_name(f.layer);
        j["layer"] = layer ? std::string(*layer) : f.layer.text();
        put_key(j, "sublayer", f.sublayer);
        // The weight as requested, which may be absent; the number that decides between filters is
        // effective_weight, written next.
        j["weight"] = f.weight ? ojson{{"type", "FWP_UINT8"}, {"value", *f.weight}} : ojson{{"type", "FWP_EMPTY"}};
        j["effective_weight"] = l.effective_weight;
        ojson conds = ojson::array();
        for (const auto& c : f.conditions) {
            auto field = field_name(c.field);
            ojson cj{{"field", field ? std::string(*field) : c.field.text()}, {"match", "FWP_MATCH_EQUAL"}};
            cj.update(value_json(c.value));
            conds.push_back(std::move(cj));
        }
        j["conditions"] = std::move(conds);
        j["action"] = f.action == Action::permit ? "FWP_ACTION_PERMIT" : "FWP_ACTION_BLOCK";
        j["flags"] = f.flags;
        j.update(owner_json(l.owner));
        filters.push_back(std::move(j));
    }
    ojson out{{"sublayers", subs}, {"filters", filters}};
    // Names and the app id text may hold bytes that are not valid UTF-8. The replace handler
    // substitutes them, where the default one would throw and lose the whole dump.
    return out.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::string nftables_rules(const Snapshot& snap) {
    std::vector<const LiveFilter*> filters;
    // Pointers into the snapshot, which outlives the rendering.
    for (const auto& f : snap.filters) filters.push_back(&f);
    std::string out;
    for (const auto& t : nftables::render(snap.sublayers, filters)) out += t.text;
    return out;
}

// Each sublayer, heaviest first, puts forward its best matching filter. A block ends the search at
// once, while a permit is only remembered, since a lighter sublayer may still block: a permit at
// sublayer weight 200 loses to a block at 100.
Decision decide(const Snapshot& snap, const Flow& flow) {
    std::vector<const LiveSubLayer*> order;
    for (const auto& s : snap.sublayers) order.push_back(&s);
    // Stable, so sublayers of equal weight keep their snapshot order and the reported filter does
    // not vary between runs.
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->sublayer.weight > b->sublayer.weight; });
    std::optional<Decision> permit;
    for (const auto* sub : order) {
        const LiveFilter* best = nullptr;
        for (const auto& lf : snap.filters) {
            if (lf.filter.sublayer != sub->sublayer.key || lf.filter.layer != flow.layer) continue;
            // True for an empty list: a filter without conditions matches every flow of its layer.
            bool all = std::all_of(lf.filter.conditions.begin(), lf.filter.conditions.end(),
                                   [&](const Condition& c) { return matches(c, flow); });
            if (!all) continue;
            // On equal weight a block replaces a permit, whichever comes first; otherwise the
            // earlier filter stays. With a permit at 5, a block at 5 and a permit at 5, the block
            // wins. The order matches the one in which the nftables rules are written.
            if (!best || lf.effective_weight > best->effective_weight ||
                (lf.effective_weight == best->effective_weight && lf.filter.action == Action::block &&
                 best->filter.action != Action::block))
                best = &lf;
        }
        // A sublayer where nothing matches has no say, and the search goes on.
        if (!best) continue;
        if (best->filter.action == Action::block) return Decision{Verdict::block, *best};
        // Keeps the first permit, so the filter reported is the one from the heaviest permitting
        // sublayer.
        if (!permit) permit = Decision{Verdict::permit, *best};
    }
    // Reached only when no sublayer blocked; if none permitted either, the default decision is
    // returned.
    return permit ? *permit : Decision{};
}

}  // namespace platform::wfp
