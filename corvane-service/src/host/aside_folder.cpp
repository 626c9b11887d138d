#include "host/aside_folder.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/file_security.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace corvane_service::host {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
// An earlier build nested its own folders a few levels deep; below this
// many, what is found is left where it is.
constexpr int kMaxOwnFolderDepth = 16;
// A name taken meanwhile gets another; past these tries the entry stays.
constexpr int kNameTries = 8;

using platform::safe_fs::Dir;
using platform::safe_fs::Error;
using platform::safe_fs::Kind;

// A folder set aside in `control`, removed with its owner's rights.
struct Tree {
    std::filesystem::path parent_path;
    std::string name;
    int passes_left = 0;
};

// A folder an earlier build set aside whole, to be sorted out.
struct TakeUp {
    std::filesystem::path parent_path;
    std::string name;
    std::filesystem::path control_path;
    AsideFolder::NameSource names;
    int passes_left = 0;
};

using Work = std::variant<Tree, TakeUp>;

}  // namespace

struct AsideFolder::Impl {
    explicit Impl(Settings s) : settings(std::move(s)) {}
    ~Impl() {
        pool.stop();
        pool.join();
    }

    // Holds the mutex.
    void queue(Work work) {
        pending.push_back(std::move(work));
        if (scheduled) return;
        scheduled = true;
        asio::post(pool, [this] { pass(); });
    }

    void pass() {
        if (settings.before_pass) settings.before_pass();
        std::optional<Work> work;
        {
            std::lock_guard lock(mutex);
            if (!pending.empty()) {
                work = std::move(pending.front());
                pending.pop_front();
            }
        }
        if (work) {
            if (auto* tree = std::get_if<Tree>(&*work)) {
                remove(std::move(*tree));
            } else {
                take_up(std::move(std::get<TakeUp>(*work)));
            }
        }
        std::lock_guard lock(mutex);
        if (pending.empty()) {
            scheduled = false;
            return;
        }
        asio::post(pool, [this] { pass(); });
    }

    void remove(Tree tree) {
        --tree.passes_left;
        std::expected<void, Error> removed;
        bool gone = false;
        if (auto parent = Dir::open(tree.parent_path)) {
            removed = parent->remove_tree_as_owner(tree.name, settings.pass_entries);
            // Only the folder's own absence ends its removal, never what an
            // entry below it answered.
            if (!removed) {
                auto there = parent->stat(tree.name);
                gone = !there && there.error().code == ENOENT;
            }
        } else {
            removed = std::unexpected(parent.error());
        }
        if (gone || removed) return;
        if (removed.error().code == E2BIG && tree.passes_left > 0) {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(tree));
            return;
        }
        // What is left is its owner's to remove.
        logging::warn(kTarget, "Could not remove the moved-aside cancel folder {}: {}", tree.name,
                      removed.error().text);
    }

    void take_up(TakeUp up) {
        auto parent = Dir::open(up.parent_path);
        auto control = Dir::open(up.control_path);
        if (!parent || !control) return;
        --up.passes_left;
        size_t budget = settings.pass_entries;
        sort_out(*parent, up.name, *control, up, 0, budget);
        // Cut short: the next pass starts again from the top, past what went.
        if (budget == 0 && up.passes_left > 0) {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(up));
        }
    }

    // The service's own folders are emptied and go, its own files go; each
    // entry of another user's goes back into `control` and is removed there
    // as its owner could. `budget` counts down the entries this pass may
    // still look at.
    void sort_out(const Dir& parent, const std::string& name, const Dir& control, const TakeUp& up, int depth,
                  size_t& budget) {
        if (budget == 0) return;
        --budget;
        auto info = parent.stat(name);
        if (!info) return;
        const bool own = platform::file_security::is_trusted_owner(info->uid);
        if (own && info->kind == Kind::directory) {
            // Opened, then asked who owns it: a folder swapped in meanwhile
            // is not taken for the service's own.
            auto sub = parent.open_subdir(name);
            auto self = sub ? sub->stat_self() : std::unexpected(sub.error());
            if (!self || !platform::file_security::is_trusted_owner(self->uid)) return;
            if (depth >= kMaxOwnFolderDepth) {
                logging::warn(kTarget, "Left {} in place: nested too deep", text::quoted(name));
                return;
            }
            if (auto names = sub->list()) {
                for (const auto& child : *names) sort_out(*sub, child, control, up, depth + 1, budget);
            }
            (void)parent.remove_empty_dir(name);
            return;
        }
        if (own) {
            (void)parent.unlink_file(name);
            return;
        }
        std::expected<void, Error> moved = std::unexpected(Error{});
        for (int i = 0; i < kNameTries; ++i) {
            const std::string to = up.names();
            moved = parent.move_into(name, control, to);
            if (moved) {
                std::lock_guard lock(mutex);
                pending.push_back(Tree{up.control_path, to, settings.passes_per_take});
                return;
            }
            if (moved.error().code != EEXIST) break;
        }
        logging::warn(kTarget, "Could not move {} back into {}: {}", text::quoted(name),
                      text::quoted(up.control_path.string()), moved.error().text);
    }

    const Settings settings;
    std::mutex mutex;
    std::deque<Work> pending;
    bool scheduled = false;
    // Not the blocking pool: engine stops wait on that one. One thread, so
    // the rights it takes on for a removal are never another task's.
    asio::thread_pool pool{1};
};

AsideFolder::AsideFolder() : AsideFolder(Settings{}) {}

AsideFolder::AsideFolder(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

AsideFolder::~AsideFolder() = default;

std::expected<void, Error> AsideFolder::take(const Dir& control, const std::filesystem::path& control_path,
                                             std::string_view name, const std::string& aside_name) {
    if (auto moved = control.move_into(name, control, aside_name); !moved) return moved;
    std::lock_guard lock(impl_->mutex);
    impl_->queue(Tree{control_path, aside_name, impl_->settings.passes_per_take});
    return {};
}

void AsideFolder::take_up(const std::filesystem::path& parent_path, const std::string& name,
                          const std::filesystem::path& control_path, NameSource names) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue(TakeUp{parent_path, name, control_path, std::move(names), impl_->settings.passes_per_take});
}

}  // namespace corvane_service::host
