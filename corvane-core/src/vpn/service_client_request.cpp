// One pipe request: token, frame, open with its attempts, write, read,
// decode; and the time limit around it.

#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "platform/pipe.hpp"
#include "vpn/service_client.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <vector>

namespace corvane_core::vpn {
namespace {

namespace ipc = corvane_common::ipc;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Opened = std::expected<platform::process::UniqueFd, platform::pipe::Error>;
using Answer = std::expected<ServiceResponse, CoreError>;

// Returns the bare unexpected, which converts both to the result of open_pipe and to an Answer, so
// one helper serves all the coroutines here.
[[nodiscard]] std::unexpected<CoreError> service_error(std::string text) {
    return std::unexpected<CoreError>(CoreError::Service{std::move(text)});
}

// "{} (os error {})", as every system error of this channel reads.
[[nodiscard]] std::string system_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// One open attempt: connected, greeted, and served by the expected user.
// Nothing is written before the server's user is known.
[[nodiscard]] Opened open_checked(const std::filesystem::path& socket, uint32_t expected_uid) {
    auto opened = platform::pipe::open_path(socket);
    if (!opened) return opened;
    // On an unknown or wrong user the descriptor is closed as opened goes out of scope, before any
    // byte of the request, the token included, is written.
    auto uid = platform::pipe::server_uid(opened->get());
    if (!uid) return std::unexpected(uid.error());
    // A foreign server is reported as EACCES. To open_pipe that is a failed attempt like any
    // other, so it is logged and tried again in case the right service takes over the pipe.
    if (*uid != expected_uid) {
        const std::error_code denied(EACCES, std::system_category());
        return std::unexpected(platform::pipe::Error{EACCES, system_text(denied)});
    }
    return opened;
}

// Tries up to kPipeOpenAttempts times with a pause between tries: six attempts and five pauses of
// 500 ms, so a service that is just starting has at least 2.5 seconds to appear. The final error
// carries the text of the last failure.
[[nodiscard]] asio::awaitable<std::expected<Socket, CoreError>> open_pipe(asio::any_io_executor blocking,
                                                                          std::filesystem::path socket,
                                                                          uint32_t expected_uid) {
    const auto executor = co_await asio::this_coro::executor;
    for (int attempt = 1;; ++attempt) {
        // Named: GCC 12 destroys a temporary of a co_await expression twice.
        auto job = [socket, expected_uid] { return open_checked(socket, expected_uid); };
        // The result has two layers: the outer one tells whether the job was carried through, the
        // inner one whether the pipe opened. Only an inner failure leads to another attempt.
        auto opened = co_await corvane_common::async::run_blocking(blocking, std::move(job));
        if (!opened) co_return service_error("cancelled");  // the time limit ended the request
        if (*opened) {
            Socket pipe(executor);
            std::error_code ec;
            // The descriptor has one owner at any time. If assign fails, the UniqueFd still holds
            // it and closes it when the error below replaces it; release comes only after success,
            // or it would be closed twice.
            pipe.assign(asio::local::stream_protocol(), opened->value().get(), ec);
            if (!ec) {
                (void)opened->value().release();  // the socket owns it now
                co_return std::move(pipe);
            }
            *opened = std::unexpected(platform::pipe::Error{ec.value(), system_text(ec)});
        }
        const std::string failure = opened->error().text;
        // Tested before the pause, so the last failure is returned at once without half a second
        // of useless waiting.
        if (attempt == kPipeOpenAttempts)
            co_return service_error(fmt::format("Cannot connect to Corvane service (is it running?): {}", failure));
        corvane_common::logging::warn(kServiceClientLogTarget, "Pipe connect attempt {} failed: {}", attempt, failure);
        asio::steady_timer pause(executor, kPipeOpenPause);
        // as_tuple delivers a cancelled wait as an error code instead of an exception, so the time
        // limit leaves the loop through the line below.
        auto [ec] = co_await pause.async_wait(as_tuple(asio::use_awaitable));
        if (ec) co_return service_error("cancelled");
    }
}

// Gathers bytes until one whole frame is there: four bytes of length, then the payload. The pipe
// is taken by reference, so the caller has to keep it alive until this finishes, as one_request
// does by awaiting it directly.
[[nodiscard]] asio::awaitable<Answer> read_answer(Socket& pipe) {
    std::vector<uint8_t> buffer(kPipeReadBufferBytes, 0);
    std::vector<uint8_t> accumulated;
    std::optional<uint32_t> length;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        // The end of the stream is a failure even when part of a frame has arrived, because a
        // complete frame would have returned below before another read.
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return service_error("Service closed connection unexpectedly");
        if (ec) co_return service_error(fmt::format("IPC read failed: {}", system_text(ec)));
        accumulated.insert(accumulated.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // A read may stop anywhere, even inside the length: after three bytes there is nothing to
        // decode yet.
        if (accumulated.size() < 4) continue;
        if (!length) {
            // Judged before the body arrives, so a hostile length never
            // makes us hold more than the limit and one read beyond it.
            auto announced = ipc::read_checked_length(accumulated.data());
            if (!announced) co_return service_error(fmt::format("Failed to decode response: {}", announced.error()));
            length = *announced;
        }
        // With an announced length of 10 this waits for 14 bytes in all. Should more have arrived,
        // the payload view leaves the surplus out.
        if (accumulated.size() < 4 + static_cast<std::size_t>(*length)) continue;
        const std::string_view payload(reinterpret_cast<const char*>(accumulated.data()) + 4, *length);
        auto response = ipc::parse_response(payload);
        if (!response) co_return service_error(fmt::format("Failed to decode response: {}", response.error()));
        co_return std::move(*response);
    }
}

// All arguments are taken by value, so the request does not depend on the ServiceClient or its
// caller staying alive.
[[nodiscard]] asio::awaitable<Answer> one_request(asio::any_io_executor blocking, ServiceClientOptions options,
                                                  ServiceCommand command, std::shared_ptr<RequestProgress> progress) {
    ipc::ServiceRequest request;
    request.version = ipc::PROTOCOL_VERSION;
    // An unreadable token comes back as empty text and does not stop the request; it is logged
    // there and the service gives the verdict.
    request.token = read_ipc_token();
    request.command = std::move(command);
    // Has to stay a local of this coroutine: async_write is handed only a view of these bytes and
    // uses them across suspensions.
    const std::vector<uint8_t> frame = request.encode_frame();

    const auto socket = options.socket_path.value_or(platform::pipe::socket_path(kServicePipeName));
    auto pipe = co_await open_pipe(blocking, socket, options.expected_server_uid);
    if (!pipe) co_return std::unexpected(std::move(pipe.error()));

    auto [ec, written] = co_await asio::async_write(*pipe, asio::buffer(frame), as_tuple(asio::use_awaitable));
    if (!ec && written != frame.size()) co_return service_error("IPC write failed: write zero");
    if (ec) co_return service_error(fmt::format("IPC write failed: {}", system_text(ec)));
    // Set before the wait for the answer, so after a time-out the caller can see that the command
    // may be under way. It stays false when the write broke off partway.
    if (progress) progress->frame_written = true;
    co_return co_await read_answer(*pipe);
    // The socket closes with the frame of this coroutine, on every way out.
}

}  // namespace

// The table is indexed by the variant's position: index 3 gives 15 seconds. Its size follows the
// variant, so a command added without a number would get a limit of 0, and one inserted in the
// middle would shift the limits after it.
std::chrono::seconds command_time_limit(const ServiceCommand& command) {
    return std::chrono::seconds(kCommandTimeLimits[command.index()]);
}

ServiceClient::ServiceClient(asio::any_io_executor blocking, ServiceClientOptions options)
    : blocking_(std::move(blocking)), options_(std::move(options)) {}

// No time limit surrounds this call, and with no progress object the caller cannot tell how far a
// failed request got.
asio::awaitable<Answer> ServiceClient::send(ServiceCommand command) const {
    return one_request(blocking_, options_, std::move(command), nullptr);
}

asio::awaitable<Answer> ServiceClient::send_with_timeout(ServiceCommand command,
                                                         std::shared_ptr<RequestProgress> progress) const {
    // Read before the command is moved into the race, and kept for the time-out text.
    const std::chrono::seconds limit = command_time_limit(command);
    const std::chrono::milliseconds wait = options_.time_limit.value_or(limit);
    // The race runs on a strand of its own, so the request and its timer
    // never run at once on two threads of the runtime.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto race = [](asio::any_io_executor blocking, ServiceClientOptions options, ServiceCommand command,
                   std::chrono::milliseconds wait,
                   std::shared_ptr<RequestProgress> progress) -> asio::awaitable<std::optional<Answer>> {
        // The clock starts before the request does, so reading the token, the open attempts and
        // their pauses all count against the limit.
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        auto request = one_request(std::move(blocking), std::move(options), std::move(command), std::move(progress));
        auto timeout = timer.async_wait(as_tuple(asio::use_awaitable));
        // The first to finish cancels the other. A failed request is an ordinary result here, not
        // an exception, so it wins the race just as a good answer does; index 0 is the request and
        // index 1 the timer.
        auto outcome = co_await (std::move(request) || std::move(timeout));
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
        co_return std::nullopt;
    };
    auto task = race(blocking_, options_, std::move(command), wait, std::move(progress));
    // Spawning on the strand makes it the executor of the race, and so of the timer and the socket
    // created inside it.
    auto outcome = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    if (!outcome) co_return service_error(fmt::format("Service response timed out after {}s", limit.count()));
    co_return std::move(*outcome);
}

}  // namespace corvane_core::vpn
