// The host model of engine sessions and transactions.

#include "platform/wfp.hpp"
#include "wfp_intercept.hpp"
#include "wfp_nftables.hpp"
#include "wfp_report.hpp"
#include "wfp_store.hpp"

#include "platform/random.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <unordered_map>

namespace platform::wfp {
namespace {

// What a session record's wait time-out of 0 stands for.
constexpr auto kDefaultTransactionWait = std::chrono::milliseconds(5000);

[[nodiscard]] bool known_layer(const Guid& g) {
    return g == layers::connect_v4 || g == layers::accept_v4 || g == layers::connect_v6 || g == layers::accept_v6;
}
bool v6_layer(const Guid& g) { return g == layers::connect_v6 || g == layers::accept_v6; }

bool contiguous(uint32_t mask) { return (~mask & (~mask + 1)) == 0; }

// The platform's checks of a filter's conditions against its layer.
[[nodiscard]] Status check_conditions(const Filter& f) {
    for (const auto& c : f.conditions) {
        const auto t = c.value.type;
        if (c.field == fields::remote_address) {
            if (v6_layer(f.layer) ? t != ValueType::byte_array16 : t != ValueType::v4_addr_mask) return kTypeMismatch;
            if (t == ValueType::v4_addr_mask && !contiguous(c.value.v4.mask)) return kInvalidNetMask;
        } else if (c.field == fields::local_interface) {
            if (t != ValueType::uint64) return kTypeMismatch;
        } else if (c.field == fields::protocol) {
            if (t != ValueType::uint8 || c.value.number > 0xFF) return kTypeMismatch;
        } else if (c.field == fields::remote_port) {
            if (t != ValueType::uint16 || c.value.number > 0xFFFF) return kTypeMismatch;
        } else if (c.field == fields::app_id) {
            if (t != ValueType::byte_blob) return kTypeMismatch;
        } else {
            return kErrorInvalidParameter;
        }
    }
    return kSuccess;
}

// Engine-assigned keys, drawn from the system generator a block at a time:
// a large set takes one call per block, not one per filter.
class KeySource {
public:
    [[nodiscard]] Guid next() {
        if (used_ == kBlock) {
            (void)platform::random::fill(std::as_writable_bytes(std::span(block_)));
            used_ = 0;
        }
        return block_[used_++];
    }

private:
    static constexpr size_t kBlock = 256;
    std::array<Guid, kBlock> block_{};
    size_t used_ = kBlock;
};

struct GuidHash {
    size_t operator()(const Guid& g) const {
        uint64_t halves[2];
        std::memcpy(halves, g.bytes.data(), sizeof halves);
        return std::hash<uint64_t>{}(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ULL));
    }
};

}  // namespace

struct Engine::Impl {
    bool open = true;
    bool dynamic = false;
    std::chrono::milliseconds wait = kDefaultTransactionWait;
    std::string session_id;
    store::SessionLock lock;
    // The open transaction: the write lock and the state it changes in
    // place (this process's kept copy of the file) and, when commits act on
    // traffic, the tables in force, rendered before its first change.
    int write_lock = -1;
    std::shared_ptr<store::State> work;
    std::optional<std::vector<nftables::Table>> before;
    // Commits act on real traffic; a dynamic session's table lives exactly
    // as long as its socket.
    bool enforce = false;
    std::optional<nftables::Socket> socket;
    // The open transaction's filters by key, made at its first lookup: a
    // large set is added and deleted at a constant cost per filter.
    using FilterAt = std::list<LiveFilter>::iterator;
    std::unordered_map<Guid, FilterAt, GuidHash> filter_index;
    bool indexed = false;
    // Whether the open transaction changed anything: one that did not has
    // nothing to write.
    bool changed = false;
    // Whether it deleted objects of another dynamic session, whose table
    // only that session's socket may change.
    bool foreign = false;
    // How the plain tables in force differ from the record, found at its
    // begin and mended at its commit: tables no record stands for, left by
    // a commit whose process ended between its batch and its save, and
    // whether a recorded table is missing. Kept tables whose last sublayer
    // it deleted go after the save, so that a failed save keeps them.
    std::vector<std::string> leftovers;
    bool missing = false;
    std::vector<std::string> dropped;
    // A socket of a plain session's own, for asking the kernel.
    std::optional<nftables::Socket> asking;

    KeySource keys;
    int pid = static_cast<int>(::getpid());
    Owner owner() const { return {session_id, dynamic, pid}; }

    // Without a successful commit a changed state no longer matches the
    // file, and the next transaction reads the file again.
    void end_transaction(bool committed) {
        if (changed && !committed) store::forget();
        work.reset();
        before.reset();
        filter_index.clear();
        indexed = false;
        changed = false;
        foreign = false;
        leftovers.clear();
        missing = false;
        dropped.clear();
        store::unlock_writes(write_lock);
        write_lock = -1;
    }

    // The session's own socket, or one opened for asking the kernel.
    [[nodiscard]] nftables::Socket* kernel() {
        if (socket) return &*socket;
        if (!asking) {
            auto opened = nftables::Socket::open();
            if (!opened) return nullptr;
            asking = std::move(*opened);
        }
        return &*asking;
    }

    // Brings the kernel's tables from `from` to `to` in one batch, with
    // `extra` commands first.
    [[nodiscard]] Status enforce_change(const std::vector<nftables::Table>& from,
                                        const std::vector<nftables::Table>& to, const std::string& extra = {}) {
        const auto commands = extra + nftables::batch(from, to, session_id);
        if (commands.empty()) return kSuccess;
        auto* k = kernel();
        if (!k) return kErrorAccessDenied;
        return k->run(commands);
    }

    [[nodiscard]] std::vector<nftables::Table> tables(const store::State& s) const {
        return nftables::render(s.sublayers, s.filters);
    }

    // Compares the plain tables in force with the record, at a write
    // transaction's begin. With a whole record, a table it does not hold is
    // what a commit cut short between its batch and its save left: that
    // commit never took effect, and the table goes at this one's commit. A
    // record that may be missing objects (its file set aside, gone, or of
    // an earlier boot) never lifts a block in force: such a table is kept
    // as it stands, for the sublayers it names.
    void take_stock(bool complete) {
        const auto in_force = nftables::plain_table_names();
        if (!in_force) return;
        std::set<std::string> rendered, kept;
        for (const auto& l : work->sublayers)
            if (!l.owner.dynamic) rendered.insert(nftables::table_name(l.owner));
        for (const auto& t : work->kept) kept.insert(t.name);
        const std::set<std::string> present(in_force->begin(), in_force->end());
        for (const auto& name : rendered) missing = missing || !present.count(name);
        // A kept table gone from the kernel (by hand) takes its sublayers along.
        if (std::any_of(work->kept.begin(), work->kept.end(), [&](const auto& t) { return !present.count(t.name); })) {
            will_change(*work);
            std::erase_if(work->kept, [&](const store::KeptTable& t) { return !present.count(t.name); });
        }
        std::vector<std::string> unrecorded;
        for (const auto& name : *in_force)
            if (!rendered.count(name) && !kept.count(name)) unrecorded.push_back(name);
        if (unrecorded.empty()) return;
        if (complete) {
            leftovers = std::move(unrecorded);
            return;
        }
        // Rare: the sublayers such a table stands for, from its chains.
        auto* k = kernel();
        const auto listed = k ? nftables::plain_tables(*k) : std::nullopt;
        // Kept with no sublayer named, a table could never be removed: the
        // next transaction reads its chains again.
        if (!listed) return;
        will_change(*work);
        for (auto& name : unrecorded) {
            std::vector<Guid> keys;
            for (const auto& t : *listed)
                if (t.name == name) keys = t.sublayers;
            // A key the record holds already is that record's.
            std::erase_if(keys, [&](const Guid& key) { return holds_sublayer(*work, key); });
            // Naming no sublayer of its own, it holds no block the record lacks.
            if (keys.empty()) {
                leftovers.push_back(std::move(name));
                continue;
            }
            std::string named;
            for (const auto& key : keys) named += (named.empty() ? "" : ", ") + key.text();
            detail::report(
                fmt::format("Filtering: table {} was in force with no record of its objects; kept as it "
                            "stands, for the sublayers {}",
                            name, named));
            work->kept.push_back({std::move(name), std::move(keys)});
        }
    }

    // The traffic first, then the model: a refused batch changes neither,
    // and a model that cannot be written takes the traffic back.
    [[nodiscard]] Status commit_state(const std::shared_ptr<store::State>& to) {
        if (!enforce) {
            detail::midway(testing::Call::transaction_commit);
            return store::save(to);
        }
        // Another dynamic session's table answers only to that session.
        if (foreign) return kErrorAccessDenied;
        // Nothing changed: the record's tables are written again.
        if (!before) before = tables(*to);
        const auto after = tables(*to);
        detail::midway(testing::Call::transaction_commit);
        if (Status st = enforce_change(*before, after, nftables::removal(leftovers)); st != kSuccess) return st;
        for (const auto& name : leftovers)
            detail::report(
                fmt::format("Filtering: table {} was in force with no record, left by a commit cut short "
                            "before it was saved; removed",
                            name));
        leftovers.clear();
        if (!changed) return kSuccess;
        Status st = kErrorWriteFault;
        try {
            st = store::save(to);
        } catch (...) {
            (void)enforce_change(after, *before);
            throw;
        }
        if (st != kSuccess) {
            (void)enforce_change(after, *before);
            return st;
        }
        // Should this fail or the process end first, the next transaction
        // finds them unrecorded and removes them.
        if (auto* k = kernel(); k && !dropped.empty()) (void)k->run(nftables::removal(dropped));
        return kSuccess;
    }

    [[nodiscard]] static bool holds_sublayer(const store::State& s, const Guid& key) {
        return std::any_of(s.sublayers.begin(), s.sublayers.end(),
                           [&](const LiveSubLayer& l) { return l.sublayer.key == key; }) ||
               kept_table_of(s, key) != s.kept.end();
    }
    [[nodiscard]] static std::vector<store::KeptTable>::const_iterator kept_table_of(const store::State& s,
                                                                                     const Guid& key) {
        return std::find_if(s.kept.begin(), s.kept.end(), [&](const store::KeptTable& t) {
            return std::find(t.sublayers.begin(), t.sublayers.end(), key) != t.sublayers.end();
        });
    }

    // Ends the open transaction on a way out that is no answer (an
    // exception from an allocation or a render) unless told to keep it:
    // the lock is released and the changed copy forgotten.
    class TransactionEnd {
    public:
        explicit TransactionEnd(Impl& impl) : impl_(impl) {}
        TransactionEnd(const TransactionEnd&) = delete;
        TransactionEnd& operator=(const TransactionEnd&) = delete;
        ~TransactionEnd() {
            if (armed_ && impl_.work) impl_.end_transaction(false);
        }
        void keep_open() { armed_ = false; }

    private:
        Impl& impl_;
        bool armed_ = true;
    };

    // Called by a deletion of an object that stands in `owner`'s sublayer.
    void deletes_from(const Owner& sublayer_owner) {
        if (sublayer_owner.dynamic && sublayer_owner.session != session_id) foreign = true;
    }

    // Called by each change just before it alters `s`, once it cannot fail:
    // the first renders the tables in force when commits act on traffic.
    void will_change(const store::State& s) {
        if (!changed && enforce) before = tables(s);
        changed = true;
    }

    // The filter with this key in the open transaction's state, or its end.
    [[nodiscard]] FilterAt find_filter(store::State& s, const Guid& key) {
        if (!indexed) {
            filter_index.reserve(s.filters.size());
            for (auto it = s.filters.begin(); it != s.filters.end(); ++it) filter_index.emplace(it->filter.key, it);
            indexed = true;
        }
        auto found = filter_index.find(key);
        return found == filter_index.end() ? s.filters.end() : found->second;
    }
    void filter_added(store::State& s) {
        if (indexed) filter_index.emplace(s.filters.back().filter.key, std::prev(s.filters.end()));
    }
    void filter_erased(store::State& s, FilterAt at) {
        if (indexed) filter_index.erase(at->filter.key);
        s.filters.erase(at);
    }

    [[nodiscard]] Status begin() {
        auto fd = store::lock_writes(wait);
        if (!fd) return fd.error();
        auto loaded = store::load_for_change();
        if (!loaded) {
            store::unlock_writes(*fd);
            return loaded.error();
        }
        write_lock = *fd;
        work = std::move(loaded->state);
        TransactionEnd end(*this);
        if (enforce) take_stock(loaded->complete);
        end.keep_open();
        return kSuccess;
    }

    [[nodiscard]] Status commit() {
        TransactionEnd end(*this);
        // A transaction that changed nothing has nothing to apply or write
        // but what it found amiss in the kernel.
        const bool mend = !leftovers.empty() || missing;
        Status st = changed || mend ? commit_state(work) : kSuccess;
        if (st == kSuccess)
            end_transaction(true);
        else
            end.keep_open();  // a failed write stays open for the caller's abort
        return st;
    }

    // Applies `change` inside the open transaction, or alone in an implicit
    // one when none is open.
    template <typename Change>
    Status apply(Change&& change) {
        if (!open) return kErrorInvalidHandle;
        const bool implicit = !work;
        if (implicit) {
            if (Status st = begin(); st != kSuccess) return st;
        }
        TransactionEnd end(*this);
        Status st = change(*work);
        if (!implicit) {
            end.keep_open();
            return st;
        }
        if (st == kSuccess) st = commit();
        return st;
    }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());  // a session dropped this way has no one to report to
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Engine::~Engine() { static_cast<void>(close()); }

std::expected<Engine, Status> Engine::open(const SessionOptions& session) {
    if (auto f = detail::intercept(testing::Call::engine_open)) return std::unexpected(*f);
    if (session.flags & ~kSessionFlagDynamic) return std::unexpected(kInvalidFlags);
    if (Status st = store::ensure_dir(); st != kSuccess) return std::unexpected(st);
    auto impl = std::make_unique<Impl>();
    impl->dynamic = session.flags & kSessionFlagDynamic;
    if (session.txn_wait_timeout_ms != 0) impl->wait = std::chrono::milliseconds(session.txn_wait_timeout_ms);
    impl->enforce = nftables::enforcing();
    if (impl->enforce && impl->dynamic) {
        auto socket = nftables::Socket::open();
        if (!socket) return std::unexpected(socket.error());
        impl->socket = std::move(*socket);
    }
    if (impl->dynamic) {
        auto lock = store::create_session_lock();
        if (!lock) return std::unexpected(lock.error());
        impl->lock = *lock;
        impl->session_id = lock->id;
    } else {
        std::array<std::byte, 8> raw{};
        (void)platform::random::fill(raw);
        for (auto b : raw) impl->session_id += fmt::format("{:02x}", static_cast<unsigned>(b));
    }
    return Engine(std::move(impl));
}

bool Engine::is_open() const { return impl_ && impl_->open; }

Status Engine::close() {
    if (!impl_ || !impl_->open) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::engine_close)) return *f;
    if (impl_->work) impl_->end_transaction(false);
    // A dynamic session's objects end here: readers see the lock gone, and
    // the kernel drops the table with the socket.
    store::release_session_lock(impl_->lock);
    impl_->socket.reset();
    impl_->asking.reset();
    impl_->open = false;
    return kSuccess;
}

Status Engine::transaction_begin(uint32_t flags) {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::transaction_begin)) return *f;
    if (flags != 0) return kInvalidFlags;
    if (impl_->work) return kTxnInProgress;
    return impl_->begin();
}

Status Engine::transaction_commit() {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::transaction_commit)) return *f;
    if (!impl_->work) return kNoTxnInProgress;
    return impl_->commit();
}

Status Engine::transaction_abort() {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::transaction_abort)) return *f;
    if (!impl_->work) return kNoTxnInProgress;
    impl_->end_transaction(false);
    return kSuccess;
}

Status Engine::sublayer_add(const SubLayer& sublayer) {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::sublayer_add)) return *f;
    if (sublayer.name.empty()) return kNullDisplayName;
    if (!store::storable_text(sublayer.name) || !store::storable_text(sublayer.description))
        return kErrorInvalidParameter;
    if (sublayer.flags != 0) return kInvalidFlags;
    return impl_->apply([&](store::State& s) -> Status {
        LiveSubLayer l{sublayer, impl_->owner()};
        if (l.sublayer.key.is_zero()) l.sublayer.key = impl_->keys.next();
        if (Impl::holds_sublayer(s, l.sublayer.key)) return kAlreadyExists;
        impl_->will_change(s);
        s.sublayers.push_back(std::move(l));
        detail::midway(testing::Call::sublayer_add);
        return kSuccess;
    });
}

Status Engine::sublayer_delete_by_key(const Guid& key) {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::sublayer_delete)) return *f;
    return impl_->apply([&](store::State& s) -> Status {
        auto it = std::find_if(s.sublayers.begin(), s.sublayers.end(),
                               [&](const LiveSubLayer& l) { return l.sublayer.key == key; });
        if (it == s.sublayers.end()) {
            // A kept table's sublayer holds no filter this model knows of;
            // with its table's last one the table goes.
            auto kept = Impl::kept_table_of(s, key);
            if (kept == s.kept.end()) return kSublayerNotFound;
            impl_->will_change(s);
            auto& table = s.kept[static_cast<size_t>(kept - s.kept.begin())];
            std::erase(table.sublayers, key);
            if (table.sublayers.empty()) {
                impl_->dropped.push_back(table.name);
                s.kept.erase(kept);
            }
            detail::midway(testing::Call::sublayer_delete);
            return kSuccess;
        }
        for (const auto& f : s.filters)
            if (f.filter.sublayer == key) return kInUse;
        impl_->deletes_from(it->owner);
        impl_->will_change(s);
        s.sublayers.erase(it);
        detail::midway(testing::Call::sublayer_delete);
        return kSuccess;
    });
}

Status Engine::filter_add(Filter filter, uint64_t* id) {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::filter_add)) return *f;
    if (filter.name.empty()) return kNullDisplayName;
    if (!store::storable_text(filter.name) || !store::storable_text(filter.description)) return kErrorInvalidParameter;
    if (filter.flags != 0) return kInvalidFlags;
    if (!known_layer(filter.layer)) return kLayerNotFound;
    if (filter.weight && *filter.weight > 15) return kInvalidWeight;
    if (filter.action != Action::block && filter.action != Action::permit) return kErrorInvalidParameter;
    if (Status st = check_conditions(filter); st != kSuccess) return st;
    return impl_->apply([&](store::State& s) -> Status {
        if (filter.key.is_zero()) filter.key = impl_->keys.next();
        if (impl_->find_filter(s, filter.key) != s.filters.end()) return kAlreadyExists;
        auto sub = std::find_if(s.sublayers.begin(), s.sublayers.end(),
                                [&](const LiveSubLayer& e) { return e.sublayer.key == filter.sublayer; });
        if (sub == s.sublayers.end()) {
            // A kept table stands as the kernel holds it: nothing is added to it.
            return Impl::kept_table_of(s, filter.sublayer) == s.kept.end() ? kSublayerNotFound : kErrorAccessDenied;
        }
        // An object that would outlive its sublayer is refused.
        if (sub->owner.dynamic && (!impl_->dynamic || sub->owner.session != impl_->session_id))
            return kLifetimeMismatch;
        impl_->will_change(s);
        const uint64_t weight = store::effective_weight(filter);
        s.filters.push_back({std::move(filter), s.next_filter_id++, weight, impl_->owner()});
        if (id) *id = s.filters.back().id;
        impl_->filter_added(s);
        detail::midway(testing::Call::filter_add);
        return kSuccess;
    });
}

Status Engine::filter_delete_by_key(const Guid& key) {
    if (!is_open()) return kErrorInvalidHandle;
    if (auto f = detail::intercept(testing::Call::filter_delete)) return *f;
    return impl_->apply([&](store::State& s) -> Status {
        auto it = impl_->find_filter(s, key);
        if (it == s.filters.end()) return kFilterNotFound;
        for (const auto& l : s.sublayers)
            if (l.sublayer.key == it->filter.sublayer) impl_->deletes_from(l.owner);
        impl_->will_change(s);
        impl_->filter_erased(s, it);
        detail::midway(testing::Call::filter_delete);
        return kSuccess;
    });
}

[[nodiscard]] std::expected<std::vector<uint8_t>, Status> app_id_from_file_name(std::string_view path) {
    if (auto f = detail::intercept(testing::Call::app_id)) return std::unexpected(*f);
    std::error_code ec;
    std::filesystem::path p(path);
    if (path.empty() || !std::filesystem::exists(p, ec)) return std::unexpected(kErrorFileNotFound);
    // The canonical path stands in for the device path Windows uses.
    auto canonical = std::filesystem::weakly_canonical(p, ec);
    if (ec) return std::unexpected(kErrorFileNotFound);
    std::string text = canonical.string();
    std::vector<uint8_t> blob(text.begin(), text.end());
    blob.push_back(0);
    return blob;
}

// ---- names ---------------------------------------------------------------

std::string Guid::text() const {
    auto le = [&](int at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[at + i];
        return v;
    };
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", le(0, 4), le(4, 2),
                       le(6, 2), bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<std::string> Guid::ascii() const {
    std::string s;
    for (auto b : bytes) {
        if (b < 0x20 || b > 0x7E) return std::nullopt;
        s += static_cast<char>(b);
    }
    return s;
}

[[nodiscard]] std::optional<std::string_view> layer_name(const Guid& layer) {
    if (layer == layers::connect_v4) return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
    if (layer == layers::accept_v4) return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4";
    if (layer == layers::connect_v6) return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
    if (layer == layers::accept_v6) return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6";
    return std::nullopt;
}

[[nodiscard]] std::optional<std::string_view> field_name(const Guid& field) {
    if (field == fields::remote_address) return "FWPM_CONDITION_IP_REMOTE_ADDRESS";
    if (field == fields::local_interface) return "FWPM_CONDITION_IP_LOCAL_INTERFACE";
    if (field == fields::protocol) return "FWPM_CONDITION_IP_PROTOCOL";
    if (field == fields::remote_port) return "FWPM_CONDITION_IP_REMOTE_PORT";
    if (field == fields::app_id) return "FWPM_CONDITION_ALE_APP_ID";
    return std::nullopt;
}

}  // namespace platform::wfp
