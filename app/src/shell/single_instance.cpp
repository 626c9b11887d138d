#include "shell/single_instance.hpp"

#include "lib/app_log.hpp"
#include "lib/private_folders.hpp"
#include "platform/known_folders.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <thread>

namespace corvane_lib::shell {
namespace {

namespace si = platform::single_instance;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kSocketSuffix = ".sock";
// Where the lock and the socket go when the session names no runtime
// folder: beside the log folder in the user's private state folder, never
// in a shared one such as /tmp, where another user could take the name first.
constexpr std::string_view kFallbackRuntimeFolderName = "run";
// Sent back once the hand-over has been read whole.
constexpr char kReceivedByte = 0x01;

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

[[nodiscard]] std::optional<std::uint32_t> take_u32(std::string_view& in) {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return value;
}

[[nodiscard]] std::optional<std::string> take_bytes(std::string_view& in) {
    auto size = take_u32(in);
    if (!size || *size > in.size()) return std::nullopt;
    std::string out(in.substr(0, *size));
    in.remove_prefix(*size);
    return out;
}

// The identifier names two files: letters, digits, dots, dashes and
// underscores only, and no leading dot.
[[nodiscard]] bool usable_identifier(std::string_view identifier) {
    if (identifier.empty() || identifier.front() == '.') return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

[[nodiscard]] std::optional<std::filesystem::path> fallback_runtime_folder() {
    auto state = platform::known_folders::local_app_data();
    if (!state) return std::nullopt;
    const auto folder = *state / kLogFolderApp / kFallbackRuntimeFolderName;
    // The parents the log has not made yet; the folder itself is checked as it is made.
    if (!make_private_folders(folder.parent_path())) return std::nullopt;
    return folder;
}

[[nodiscard]] std::string frame(std::string_view body) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

}  // namespace

std::string encode_hand_over(const std::vector<std::string>& args, std::string_view cwd) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    put_u32(out, static_cast<std::uint32_t>(cwd.size()));
    out += cwd;
    return out;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
    auto count = take_u32(bytes);
    // Each argument takes at least its four-byte length.
    if (!count || *count > bytes.size() / 4) return std::nullopt;
    HandOver hand_over;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = take_bytes(bytes);
        if (!arg) return std::nullopt;
        hand_over.args.push_back(std::move(*arg));
    }
    auto cwd = take_bytes(bytes);
    if (!cwd || !bytes.empty()) return std::nullopt;
    hand_over.cwd = std::move(*cwd);
    return hand_over;
}

struct SingleInstance::State {
    // Destroyed in reverse: the thread is gone before the socket, the
    // socket before the lock, so a new first instance never meets ours.
    si::FileLock lock;
    si::Listener listener;
    SecondInstanceCallback on_second_instance;
    std::thread thread;

    void serve() {
        for (;;) {
            auto next = listener.accept();
            if (!next || !*next) return;
            serve_one(std::move(**next));
        }
    }

    void serve_one(si::Connection connection) {
        // Only this user's own launches are heard.
        auto uid = connection.peer_uid();
        if (!uid || *uid != si::current_uid()) return;
        const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
        auto head = connection.read_exact(4, deadline);
        if (!head) return;
        std::string_view head_view = *head;
        const auto size = take_u32(head_view);
        if (!size || *size > kMaxHandOverBytes) return;
        auto body = connection.read_exact(*size, deadline);
        if (!body) return;
        auto hand_over = decode_hand_over(*body);
        if (!hand_over) return;
        (void)connection.write_all(std::string_view(&kReceivedByte, 1), deadline);
        if (on_second_instance) on_second_instance(std::move(hand_over->args), std::move(hand_over->cwd));
    }

    ~State() {
        listener.stop();
        if (thread.joinable()) thread.join();
    }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

namespace {

// Hands this launch to the instance listening at `socket`.
[[nodiscard]] std::expected<void, si::Error> hand_over_to(const si::Connection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
    auto uid = connection.peer_uid();
    if (!uid) return std::unexpected(uid.error());
    // Our arguments and folder go to nobody but ourselves.
    if (*uid != si::current_uid()) return std::unexpected(si::Error{EPERM, "the socket is another user's"});
    const std::string message = frame(encode_hand_over(si::own_arguments(), si::own_working_folder()));
    if (auto sent = connection.write_all(message, deadline); !sent) return sent;
    auto received = connection.read_exact(1, deadline);
    if (!received) return std::unexpected(received.error());
    if ((*received)[0] != kReceivedByte) return std::unexpected(si::Error{EPROTO, "unexpected answer"});
    return {};
}

}  // namespace

std::expected<std::optional<SingleInstance>, std::string> SingleInstance::acquire(
    std::string_view identifier, SecondInstanceCallback on_second_instance) {
    if (!usable_identifier(identifier)) return std::unexpected(fmt::format("unusable identifier {:?}", identifier));
    auto folder = si::runtime_folder(fallback_runtime_folder());
    if (!folder) return std::unexpected(fmt::format("no runtime folder: {}", folder.error().text));
    const auto lock_path = *folder / fmt::format("{}{}", identifier, kLockSuffix);
    const auto socket_path = *folder / fmt::format("{}{}", identifier, kSocketSuffix);

    const auto give_up = std::chrono::steady_clock::now() + kHandOverLimit;
    std::string last_error;
    for (;;) {
        auto lock = si::FileLock::try_take(lock_path);
        if (!lock) return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), lock.error().text));
        if (*lock) {
            auto listener = si::Listener::bind(socket_path);
            if (!listener) {
                return std::unexpected(
                    fmt::format("cannot listen at {}: {}", socket_path.string(), listener.error().text));
            }
            auto state = std::make_unique<State>();
            state->lock = std::move(**lock);
            state->listener = std::move(*listener);
            state->on_second_instance = std::move(on_second_instance);
            State* raw = state.get();
            state->thread = std::thread([raw] { raw->serve(); });
            return std::optional<SingleInstance>(SingleInstance(std::move(state)));
        }
        auto connection = si::connect(socket_path);
        if (connection) {
            auto handed = hand_over_to(*connection);
            if (!handed)
                return std::unexpected(fmt::format("cannot reach the running instance: {}", handed.error().text));
            return std::optional<SingleInstance>();
        }
        // The holder of the lock is not listening yet, or is going away.
        const int code = connection.error().code;
        if (code != ENOENT && code != ECONNREFUSED) {
            return std::unexpected(fmt::format("cannot reach the running instance: {}", connection.error().text));
        }
        last_error = connection.error().text;
        if (std::chrono::steady_clock::now() >= give_up) {
            return std::unexpected(fmt::format("the running instance does not answer: {}", last_error));
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace corvane_lib::shell
