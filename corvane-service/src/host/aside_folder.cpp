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
        std::filesystem::path control;
        {
            std::lock_guard lock(mutex);
            again = false;
            if (!folder || passes_left <= 0) {
                scheduled = false;
                return;
            }
            --passes_left;
            name = *folder;
            control = control_path;
        }
        std::expected<void, Error> removed;
        if (auto parent = Dir::open(control)) {
            removed = parent->remove_tree(name, settings.pass_entries);
        } else {
            removed = std::unexpected(parent.error());
        }

        const bool gone = removed || removed.error().code == ENOENT;
        {
            std::lock_guard lock(mutex);
            if (gone && folder == name) folder.reset();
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
    // The set-aside folder's name in `control`, while it may be there.
    std::optional<std::string> folder;
    std::filesystem::path control_path;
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
    if (impl_->folder && impl_->control_path == control_path) {
        // Opened, not named as a path: a link swapped in for it is refused.
        if (auto earlier = control.open_subdir(*impl_->folder)) {
            moved = control.rename_into(name, *earlier, aside_name);
            into_earlier = moved.has_value();
        }
    }
    if (!into_earlier) {
        moved = control.rename(name, aside_name);
        if (!moved) return moved;
        impl_->folder = aside_name;
        impl_->control_path = control_path;
    }
    impl_->passes_left = impl_->settings.passes_per_take;
    impl_->want_pass();
    return {};
}

}  // namespace corvane_service::host
