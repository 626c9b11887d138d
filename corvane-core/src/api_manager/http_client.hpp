#pragma once
// The one small HTTP client of the application, on libcurl.
//
// Asynchronous to its callers: requests run on the client's own transfer
// thread and complete on the caller's executor. Connections are pooled per
// client and reused across calls. TLS 1.2 or newer with certificate and host
// checks always on, HTTP/1.1, no redirects followed (a redirect would leave
// the host that was checked), every URL requested exactly as the URL parser
// serialised it.
//
// Error texts are phrased for the fail-over triage: a request that could not
// be sent or timed out reads "error sending request for url (URL): REASON",
// with "timed out", "dns error" or "Connection refused" in REASON as the case
// is, and no error text ever contains the words by which the VPN manager
// recognises a bad answer.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_core::http {

// Bodies larger than this are refused rather than held in memory.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";  // HEAD, GET, POST or PUT
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // A shorter limit for this request than the client's own.
    std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
    uint16_t status = 0;
    Headers headers;  // as received, values with surrounding blanks removed
    // The body as read; its own failure when the head arrived but the body did not.
    std::expected<std::string, std::string> body;

    // The value of the first header of this name (case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ClientConfig {
    // Total limit of each request, from the start of the connection until
    // the body has been read.
    std::chrono::milliseconds timeout{15000};
    std::optional<std::string> user_agent;
    Headers default_headers;
    size_t max_body_bytes = kMaxBodyBytes;
};

// Test-only transport settings: a CA to trust in place of the system bundle
// (empty: the system bundle) and a connect-to mapping ("HOST:PORT:ADDRESS:PORT") that sends a named
// host to a loopback server while the name is still checked against its
// certificate. Only tests build one; nothing in the shipped programs does.
struct TestTransport {
    std::string ca_file;
    std::vector<std::string> connect_to;
};

using Result = std::expected<Response, std::string>;

class Client {
    struct Impl;

public:
    // Fails when a header value cannot be sent (control characters) or the
    // transfer engine cannot be set up.
    [[nodiscard]] static std::expected<std::shared_ptr<Client>, std::string> create(
        ClientConfig config, std::optional<TestTransport> test = std::nullopt);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Completes with void(Result) on the token's executor. Honours
    // cancellation: a cancelled request is dropped and fails.
    template <typename Token>
    auto async_send(Request request, Token&& token) {
        return asio::async_initiate<Token, void(Result)>(
            [this](auto handler, Request request) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                Completion done = [h = std::move(handler), w = std::move(work)](Result result) mutable {
                    auto executor = w.get_executor();
                    asio::post(executor,
                               [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
                };
                // The slot is armed before the request exists, so a quick
                // completion can never race a late assignment.
                const uint64_t id = next_id();
                if (slot.is_connected()) {
                    slot.assign([impl = std::weak_ptr<Impl>(impl_), id](asio::cancellation_type) {
                        if (auto i = impl.lock()) cancel(*i, id);
                    });
                }
                submit(id, std::move(request), std::move(done));
            },
            token, std::move(request));
    }

    [[nodiscard]] asio::awaitable<Result> send(Request request) {
        return async_send(std::move(request), asio::use_awaitable);
    }
    [[nodiscard]] asio::awaitable<Result> head(std::string url) {
        return send(Request{"HEAD", std::move(url), {}, {}, {}});
    }
    [[nodiscard]] asio::awaitable<Result> get(std::string url) {
        return send(Request{"GET", std::move(url), {}, {}, {}});
    }

private:
    using Completion = std::move_only_function<void(Result)>;
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    [[nodiscard]] uint64_t next_id();
    void submit(uint64_t id, Request request, Completion done);
    static void cancel(Impl& impl, uint64_t id);

    std::shared_ptr<Impl> impl_;
};

// The IANA reason phrase of a status code, or nothing for an unregistered one.
[[nodiscard]] std::optional<std::string_view> reason_phrase(uint16_t status);

// Words that a caller reads as "the answer could not be understood"; no
// transport error text may contain them, in any letter case.
[[nodiscard]] bool mentions_bad_answer_word(std::string_view text);

}  // namespace corvane_core::http
