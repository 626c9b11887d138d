/*
 * Runs a client's HTTP requests on one libcurl multi handle driven by a single worker thread;
 * other threads hand work over through two mutex-guarded lists. submit() checks and queues a
 * request, run() starts it, on_header() and on_body() collect the answer, and finish() builds the
 * result. cancel() removes a request still queued or leaves its id for the worker. A Transfer has
 * one owner at a time, and whoever takes it out calls its completion, so a request completes once.
 */
#include "api_manager/http_client.hpp"

#include "api_manager/url.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane_core::http {
namespace {

// How long the transfer thread sleeps when nothing happens; submissions and
// cancellations wake it at once.
constexpr std::chrono::milliseconds kIdlePoll{1000};

std::once_flag g_curl_init;

// Refuses control bytes except tab, since a CR or LF would start a new header line. The cast
// matters: where char is signed, bytes from 0x80 up would compare below 0x20 and be refused.
[[nodiscard]] bool header_value_sendable(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Accepts the token characters HTTP allows in a field name; a colon, blank or line break would end
// the name early. The cast keeps std::isalnum within its defined range.
[[nodiscard]] bool header_name_sendable(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

[[nodiscard]] std::string trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// Detail from outside (curl's error buffer, the system's error text) is
// kept only when it cannot be mistaken for a bad answer.
[[nodiscard]] std::string detail(std::string_view text) {
    std::string t = trim_blanks(text);
    if (t.empty() || mentions_bad_answer_word(t)) return {};
    return t;
}

[[nodiscard]] std::string with_detail(std::string_view base, std::string_view extra) {
    const std::string d = detail(extra);
    return d.empty() ? std::string(base) : fmt::format("{} ({})", base, d);
}

}  // namespace

// Searches for stems as substrings of the lowered text, so "deserializ" covers both "deserialize"
// and "deserialization", and "Unexpected end" counts because it contains "expected".
bool mentions_bad_answer_word(std::string_view text) {
    const std::string lowered = corvane_common::text::unicode_lower(text);
    for (std::string_view word : {"parse", "deserializ", "invalid", "expected"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (corvane_common::text::equal_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

// One request from submit() to its completion. curl keeps raw pointers to this object and to its
// error buffer, header list and body, so it lives behind a unique_ptr: moving the owner between
// lists leaves the address unchanged.
struct Transfer {
    uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;   // as requested: the parser's serialisation
    std::string host;  // for the resolver's failure text
    std::string method;
    std::chrono::milliseconds timeout{0};
    std::optional<std::string> body_to_send;
    std::move_only_function<void(Result)> done;
    Headers headers;
    uint16_t status = 0;
    // Set at the blank line after a final status; finish() uses it to tell an answer with a broken
    // body from a request that got no answer.
    bool head_complete = false;
    std::string body;
    size_t max_body = kMaxBodyBytes;
    bool body_too_large = false;
    // Starts zeroed, so it reads as an empty text when curl wrote nothing.
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // The easy handle goes first because it still refers to the header list and the members. A
    // handle that was added to the multi handle must have been removed from it before this runs.
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
};

// The mutex guards stopping, incoming, cancels and next_id. config, test, multi and connect_to are
// set before the worker starts and left unchanged until it has ended, so they are read without it.
struct Client::Impl {
    ClientConfig config;
    std::optional<TestTransport> test;
    CURLM* multi = nullptr;
    curl_slist* connect_to = nullptr;
    std::thread worker;

    std::mutex mutex;
    bool stopping = false;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancels;
    uint64_t next_id = 1;

    std::map<uint64_t, std::unique_ptr<Transfer>> active;  // transfer thread only

    ~Impl() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(connect_to);
    }

    // curl_multi_wakeup may be called from any thread. A call made while the worker is not polling
    // ends its next poll at once, so no wake is lost before it sleeps.
    void wake() { curl_multi_wakeup(multi); }
    void run();
    void start(std::unique_ptr<Transfer> t);
    void finish(std::unique_ptr<Transfer> t, CURLcode code);
};

namespace {

// curl calls this once per complete header line. Returning anything but n aborts the transfer, so
// lines that are skipped still report their full length.
[[nodiscard]] size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.empty()) return n;
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100) or the final one.
        t->headers.clear();
        t->head_complete = false;
        // Reads at most three digits after the first space: in "HTTP/1.1 404 Not Found" the space
        // is at 8, so positions 9 to 11 give 4, 40, 404. A line without digits there leaves status
        // 0.
        const size_t sp = line.find(' ');
        t->status = 0;
        if (sp != std::string_view::npos) {
            unsigned v = 0;
            for (size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i]));
                 ++i) {
                v = v * 10 + static_cast<unsigned>(line[i] - '0');
            }
            t->status = static_cast<uint16_t>(v);
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->status >= 200) t->head_complete = true;
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        t->headers.back().second += " " + trim_blanks(line);
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(std::string(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    return n;
}

// A body of exactly max_body bytes is accepted. Returning 0 makes curl report a write error, which
// says nothing of the size, hence the flag that finish() checks before it translates the code.
[[nodiscard]] size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > t->max_body) {
        t->body_too_large = true;
        return 0;  // stops the transfer
    }
    t->body.append(data, n);
    return n;
}

// Turns a curl code into the reason part of an error text. Fixed texts are returned unchecked and
// so must themselves avoid the words in mentions_bad_answer_word(); text from curl or the system
// goes through detail() first.
[[nodiscard]] std::string transport_reason(CURLcode code, long os_errno, const Transfer& t) {
    const std::string_view errbuf(t.errbuf.data());
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return "operation timed out";
        case CURLE_COULDNT_RESOLVE_HOST: return fmt::format("dns error: could not resolve host name {}", t.host);
        case CURLE_COULDNT_RESOLVE_PROXY: return "dns error: could not resolve the proxy";
        case CURLE_COULDNT_CONNECT: {
            // With error 111 on Linux the text becomes "tcp connect error: Connection refused (os
            // error 111)"; if detail() drops the words, the number alone remains.
            if (os_errno == 0) return "tcp connect error";
            const std::string os = detail(std::strerror(static_cast<int>(os_errno)));
            return os.empty() ? fmt::format("tcp connect error (os error {})", os_errno)
                              : fmt::format("tcp connect error: {} (os error {})", os, os_errno);
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            return with_detail("tls error: the server's certificate is not trusted", errbuf);
        case CURLE_SSL_CONNECT_ERROR: return with_detail("tls error: handshake failed", errbuf);
        case CURLE_SSL_CACERT_BADFILE: return "tls error: the trusted certificates could not be loaded";
        case CURLE_GOT_NOTHING: return "connection closed before an answer arrived";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return with_detail("connection error", errbuf);
        default: return with_detail("connection error", curl_easy_strerror(code));
    }
}

}  // namespace

// Runs on the worker thread. Configures an easy handle from the prepared Transfer and moves it
// into active; when curl refuses the handle, the completion is called here and the Transfer is
// destroyed on return.
void Client::Impl::start(std::unique_ptr<Transfer> t) {
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        auto done = std::move(t->done);
        done(std::unexpected(
            fmt::format("error sending request for url ({}): connection error (no transfer handle)", t->url)));
        return;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A stalled system resolver must not outlast the request's limit (or a
    // cancellation): its thread is left to end on its own, not waited for.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // curl_easy_setopt is variadic, so the argument must have exactly the type curl reads: long
    // here, curl_off_t for the size options.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Lets curl stop at once when the announced length is too large; on_body() covers answers
    // whose length is not known beforehand.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
    if (config.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent->c_str());
    if (test) {
        if (!test->ca_file.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, test->ca_file.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");  // loopback only, whatever the environment says
        if (connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout.count()));
    if (t->method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->method == "GET" && !t->body_to_send) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // A GET that carries a body lands here too: its name is set as a custom method because
        // POSTFIELDS turns the request into a POST.
        if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
        if (t->body_to_send || t->method == "POST" || t->method == "PUT") {
            // POST and PUT without a body send an empty one. The string's non-null pointer with
            // size 0 gives a zero length, where a null pointer would make curl ask a read callback
            // for data.
            if (!t->body_to_send) t->body_to_send.emplace();
            // The size is given explicitly, so zero bytes inside the body do not cut it short.
            // curl does not copy the data, which is why the string stays in the Transfer.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_to_send->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_to_send->data());
        }
    }
    const uint64_t id = t->id;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        auto done = std::move(t->done);
        done(std::unexpected(fmt::format("error sending request for url ({}): connection error", t->url)));
        return;
    }
    active.emplace(id, std::move(t));
}

// The caller has already taken t out of active. The result is a full Response, a Response whose
// body is an error when the head arrived or the size limit was hit, or else a plain error.
void Client::Impl::finish(std::unique_ptr<Transfer> t, CURLcode code) {
    curl_multi_remove_handle(multi, t->easy);
    Result result;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        result = Response{static_cast<uint16_t>(status), std::move(t->headers), std::move(t->body)};
    } else if (t->head_complete || t->body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
        std::string why;
        if (t->body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
            why = fmt::format("error reading response body: the body exceeds the limit of {} bytes", t->max_body);
        } else {
            long os_errno = 0;
            curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
            why = fmt::format("error reading response body: {}", transport_reason(code, os_errno, *t));
        }
        result = Response{t->status, std::move(t->headers), std::unexpected(std::move(why))};
    } else {
        long os_errno = 0;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
        result = std::unexpected(
            fmt::format("error sending request for url ({}): {}", t->url, transport_reason(code, os_errno, *t)));
    }
    auto done = std::move(t->done);
    t.reset();
    done(std::move(result));
}

// A round takes the queued work, starts it, applies cancellations, lets curl move data, reports
// finished transfers and then sleeps. active needs no lock because this thread alone touches it
// while running.
void Client::Impl::run() {
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> starting;
        std::vector<uint64_t> cancelling;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            // Swapping keeps the lock short; curl calls and completions run with the mutex free,
            // so a completion that submits again does not deadlock.
            starting.swap(incoming);
            cancelling.swap(cancels);
        }
        // Starting comes before cancelling: an id can be cancelled before its request is queued,
        // and when both arrive in one round the transfer must be in active to be found.
        for (auto& t : starting) start(std::move(t));
        for (uint64_t id : cancelling) {
            auto it = active.find(id);
            if (it == active.end()) continue;
            auto t = std::move(it->second);
            active.erase(it);
            curl_multi_remove_handle(multi, t->easy);
            auto done = std::move(t->done);
            const std::string url = t->url;
            t.reset();
            done(std::unexpected(fmt::format("error sending request for url ({}): request cancelled", url)));
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            // Read now because msg is no longer valid once finish() removes the handle.
            const CURLcode code = msg->data.result;
            auto it = active.find(raw->id);
            if (it == active.end()) continue;
            auto t = std::move(it->second);
            active.erase(it);
            finish(std::move(t), code);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(kIdlePoll.count()), nullptr);
    }
    // Shutting down: whatever is still running fails now rather than never.
    std::vector<std::unique_ptr<Transfer>> left;
    {
        std::lock_guard lock(mutex);
        for (auto& t : incoming) left.push_back(std::move(t));
        incoming.clear();
    }
    for (auto& [id, t] : active) {
        curl_multi_remove_handle(multi, t->easy);
        left.push_back(std::move(t));
    }
    active.clear();
    for (auto& t : left) {
        auto done = std::move(t->done);
        const std::string url = t->url;
        t.reset();
        done(std::unexpected(fmt::format("error sending request for url ({}): the client was shut down", url)));
    }
}

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientConfig config,
                                                                   std::optional<TestTransport> test) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (config.user_agent && !header_value_sendable(*config.user_agent)) {
        return std::unexpected("the User-Agent value holds characters that cannot be sent");
    }
    for (const auto& [name, value] : config.default_headers) {
        if (!header_name_sendable(name) || !header_value_sendable(value)) {
            return std::unexpected(fmt::format("the header {} holds characters that cannot be sent", name));
        }
    }
    auto impl = std::make_shared<Impl>();
    impl->config = std::move(config);
    impl->test = std::move(test);
    impl->multi = curl_multi_init();
    if (impl->multi == nullptr) return std::unexpected("the transfer engine could not be set up");
    if (impl->test) {
        for (const auto& entry : impl->test->connect_to) {
            impl->connect_to = curl_slist_append(impl->connect_to, entry.c_str());
        }
    }
    Impl* raw = impl.get();
    try {
        impl->worker = std::thread([raw] { raw->run(); });
    } catch (const std::system_error&) {
        // Out of threads: a failure to build, which callers can survive.
        return std::unexpected("the transfer thread could not be started");
    }
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Blocks until the worker has failed the outstanding requests and ended. It must not run on the
// worker, since a thread cannot join itself.
Client::~Client() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    impl_->worker.join();
}

uint64_t Client::next_id() {
    std::lock_guard lock(impl_->mutex);
    return impl_->next_id++;
}

// Runs on the caller's thread. A request that fails a check completes at once and is not queued;
// done moves into the Transfer after the last check, so the early returns can still call it.
void Client::submit(uint64_t id, Request request, Completion done) {
    auto t = std::make_unique<Transfer>();
    t->max_body = impl_->config.max_body_bytes;
    auto parsed = url::parse(request.url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
        const std::string why =
            parsed ? fmt::format("the scheme \"{}\" is not served", parsed->scheme) : parsed.error();
        done(std::unexpected(fmt::format(
            "error building request for url ({}): {}",
            corvane_common::text::escape_controls(request.url, corvane_common::text::LineFeeds::escaped), why)));
        return;
    }
    t->url = parsed->serialize();
    t->host = parsed->host;
    const bool method_ok = !request.method.empty() && std::all_of(request.method.begin(), request.method.end(),
                                                                  [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!method_ok) {
        done(std::unexpected(fmt::format("error building request for url ({}): the method cannot be sent", t->url)));
        return;
    }

    // Headers: the client's defaults, then the request's own (which win).
    Headers headers = impl_->config.default_headers;
    for (auto& h : request.headers) {
        if (!header_name_sendable(h.first) || !header_value_sendable(h.second)) {
            done(std::unexpected(
                fmt::format("error building request for url ({}): the header {} cannot be sent", t->url, h.first)));
            return;
        }
        // Removing earlier entries of the same name makes the last one win: default "Accept: a"
        // with request "accept: b" leaves just "accept: b", and of two equal names in the request
        // the second stays.
        std::erase_if(headers,
                      [&](const auto& d) { return corvane_common::text::equal_ignoring_ascii_case(d.first, h.first); });
        headers.push_back(h);
    }
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        if (corvane_common::text::equal_ignoring_ascii_case(name, "Content-Type")) has_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // A name with a bare colon tells curl to drop a header it would add itself. Expect would make
    // it pause before sending a larger body until a 100 answer or a delay has passed.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    t->done = std::move(done);

    t->method = request.method;
    t->body_to_send = std::move(request.body);
    // Without this curl would label a body as a form.
    if (!has_content_type && (t->body_to_send || t->method == "POST" || t->method == "PUT")) {
        t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    }
    // The request may shorten the client's limit but not extend it: with 15000 ms, a request for
    // 20000 gets 15000 and one for 5000 gets 5000.
    t->timeout = request.timeout ? std::min(*request.timeout, impl_->config.timeout) : impl_->config.timeout;

    t->id = id;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->incoming.push_back(std::move(t));
    }
    impl_->wake();
}

// Static because the cancellation handler holds a weak reference to the Impl, not to the Client. A
// request still in incoming is taken out under the lock, so the worker cannot start it and this
// thread completes it.
void Client::cancel(Impl& impl, uint64_t id) {
    std::unique_ptr<Transfer> not_started;
    {
        std::lock_guard lock(impl.mutex);
        auto it = std::find_if(impl.incoming.begin(), impl.incoming.end(), [id](const auto& t) { return t->id == id; });
        if (it != impl.incoming.end()) {
            not_started = std::move(*it);
            impl.incoming.erase(it);
        } else {
            impl.cancels.push_back(id);  // running (or already done: then ignored)
        }
    }
    if (not_started) {
        auto done = std::move(not_started->done);
        const std::string url = not_started->url;
        not_started.reset();
        done(std::unexpected(fmt::format("error sending request for url ({}): request cancelled", url)));
        return;
    }
    impl.wake();
}

// Gaps such as 306 and 418 give nothing, so callers must handle a missing phrase. The views point
// to string literals and stay valid.
std::optional<std::string_view> reason_phrase(uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

}  // namespace corvane_core::http
