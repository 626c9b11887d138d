#include "host/aside_folder.hpp"

#include "common_names.hpp"

#include "common/log.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cerrno>
#include <mutex>
#include <optional>

namespace corvane_service::host {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";

using platform::safe_fs::Dir;
using platform::safe_fs::Error;

}  // namespace

struct AsideFolder::Impl {
    explicit Impl(Settings s) : settings(std::move(s)) {}
    ~Impl() {
        pool.stop();
        pool.join();
    }

    // Holds the mutex. Another pass is due: one is posted unless one is
    // already queued or under way (which then runs once more).
    void want_pass() {
        again = true;
        if (scheduled) return;
        scheduled = true;
        asio::post(pool, [this] { pass(); });
    }

    void pass() {
        if (settings.before_pass) settings.before_pass();
        std::string name;
        std::filesystem::path parent_of;
        {
            std::lock_guard lock(mutex);
            again = false;
            if (!folder || passes_left <= 0) {
                scheduled = false;
                return;
            }
            --passes_left;
            name = *folder;
            parent_of = parent_path;
        }
        std::expected<void, Error> removed;
        bool gone = false;
        if (auto parent = Dir::open(parent_of)) {
            removed = parent->remove_tree(name, settings.pass_entries);
            // Only the folder's own absence ends its removal, never what an
            // entry below it answered.
            if (!removed) {
                auto there = parent->stat(name);
                gone = !there && there.error().code == ENOENT;
            }
        } else {
            removed = std::unexpected(parent.error());
            gone = parent.error().code == ENOENT;
        }
        gone = gone || removed.has_value();
        {
            std::lock_guard lock(mutex);
            if (gone && folder == name && parent_path == parent_of) folder.reset();
            const bool more = !gone && removed.error().code == E2BIG;
            // A tree moved in during the pass may have kept the folder from going.
            if (folder && passes_left > 0 && (more || again)) {
                asio::post(pool, [this] { pass(); });
                return;
            }
            scheduled = false;
        }
        // What is left waits for the next folder set aside.
        if (!gone)
            logging::warn(kTarget, "Could not remove the moved-aside cancel folder {}: {}", name, removed.error().text);
    }

    const Settings settings;
    std::mutex mutex;
    // The set-aside folder's name in the folder at `parent_path`, while it
    // may be there.
    std::optional<std::string> folder;
    std::filesystem::path parent_path;
    int passes_left = 0;
    bool scheduled = false;
    bool again = false;
    // Not the blocking pool: engine stops wait on that one.
    asio::thread_pool pool{1};
};

AsideFolder::AsideFolder() : AsideFolder(Settings{}) {}

AsideFolder::AsideFolder(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

AsideFolder::~AsideFolder() = default;

std::expected<void, Error> AsideFolder::take(const Dir& control, const std::filesystem::path& control_path,
                                             std::string_view name, const std::string& aside_name) {
    std::lock_guard lock(impl_->mutex);
    std::expected<void, Error> moved;
    bool into_earlier = false;
    if (impl_->folder) {
        // The folder a start set aside lies beside `control`, in the data folder.
        std::optional<Dir> elsewhere;
        if (impl_->parent_path != control_path) {
            if (auto opened = Dir::open(impl_->parent_path)) elsewhere = std::move(*opened);
        }
        const Dir* holder = impl_->parent_path == control_path ? &control : elsewhere ? &*elsewhere : nullptr;
        // Opened, not named as a path: a link swapped in for it is refused.
        if (auto earlier = holder ? holder->open_subdir(*impl_->folder) : std::unexpected(Error{})) {
            moved = control.rename_into(name, *earlier, aside_name);
            into_earlier = moved.has_value();
        }
    }
    if (!into_earlier) {
        moved = control.rename(name, aside_name);
        if (!moved) return moved;
        impl_->folder = aside_name;
        impl_->parent_path = control_path;
    }
    impl_->passes_left = impl_->settings.passes_per_take;
    impl_->want_pass();
    return {};
}

void AsideFolder::adopt(const std::filesystem::path& parent_path, const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    // Whatever was set aside before now lies inside this folder.
    impl_->folder = name;
    impl_->parent_path = parent_path;
    impl_->passes_left = impl_->settings.passes_per_take;
    impl_->want_pass();
}

}  // namespace corvane_service::host
