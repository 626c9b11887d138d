#include "common/log.hpp"

#include "common/time_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace corvane_common::logging {
namespace {

// Writes all of `line` with as few write(2) calls as the kernel allows, so
// lines from several threads never interleave inside one line. False, with
// errno set, when a write failed.
bool write_all(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

class FdSink : public Sink {
public:
    FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdSink() override {
        if (owned_) ::close(fd_);
    }
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        // A reader of standard error that has gone away must cost the line,
        // not the process: SIGPIPE is held back for this write and dropped.
        sigset_t pipe_only, before, pending;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
        sigpending(&pending);
        const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
        if (!write_all(fd_, line) && errno == EPIPE && !already_pending) {
            timespec no_wait{};
            while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    bool is_terminal() const override { return ::isatty(fd_) == 1; }

private:
    int fd_;
    bool owned_;
    std::mutex mutex_;
};

struct Logger {
    Filter filter;
    std::shared_ptr<Sink> sink;
    bool colour = false;
};

std::mutex g_install_mutex;
std::shared_ptr<const Logger> g_logger;  // read through std::atomic_load

std::shared_ptr<const Logger> current() { return std::atomic_load(&g_logger); }

std::string_view colour_code(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::trace: return "\x1b[36m";
        case Level::off: break;
    }
    return "";
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    // A directive names a module path: "a::b" covers "a::b" and "a::b::c",
    // not "a::bc".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: return "OFF";
    }
    return "";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

std::shared_ptr<Sink> stderr_sink() {
    static auto sink = std::make_shared<FdSink>(STDERR_FILENO, false);
    return sink;
}

std::shared_ptr<Sink> file_sink(const std::string& path, bool truncate, std::string* error) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (truncate ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    return std::make_shared<FdSink>(fd, true);
}

namespace {

// A file that moves to "<path>.1" (replacing an older one) before a line
// would take it past its size, so a log has a bound on disk.
class RotatingFileSink : public Sink {
public:
    RotatingFileSink(std::string path, int fd, uint64_t size, uint64_t max_bytes)
        : path_(std::move(path)), max_bytes_(max_bytes), size_(size), file_(std::make_unique<FdSink>(fd, true)) {}
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
        if (!file_) return;
        file_->write(line);
        size_ += line.size();
    }

private:
    void rotate() {
        file_.reset();
        ::rename(path_.c_str(), (path_ + ".1").c_str());
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | O_TRUNC, 0600);
        if (fd >= 0) file_ = std::make_unique<FdSink>(fd, true);
        size_ = 0;
    }

    std::string path_;
    uint64_t max_bytes_;
    uint64_t size_;
    std::unique_ptr<FdSink> file_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Sink> rotating_file_sink(const std::string& path, bool truncate, uint64_t max_bytes, std::string* error) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (truncate ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return std::make_shared<RotatingFileSink>(path, fd, size, max_bytes);
}

Colour parse_colour(const char* value) {
    if (value == nullptr) return Colour::automatic;
    std::string_view v(value);
    if (v == "always") return Colour::always;
    if (v == "never") return Colour::never;
    return Colour::automatic;
}

Filter Filter::parse(std::string_view spec) {
    Filter filter;
    filter.directives_.push_back({"", Level::error});  // when no bare level is given
    while (!spec.empty()) {
        size_t comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.directives_.front().level = *level;
            } else {
                filter.directives_.push_back({std::string(item), Level::trace});
            }
            continue;
        }
        std::string_view target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        if (!level || target.empty()) continue;
        filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = &directives_.front();
    for (const auto& d : directives_) {
        if (d.target.empty() || !target_matches(d.target, target)) continue;
        if (best->target.empty() || d.target.size() >= best->target.size()) best = &d;
    }
    return level != Level::off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Config config_from_environment(std::string_view default_filter) {
    Config config;
    const char* filter = std::getenv(kFilterVariable);
    config.filter = Filter::parse(filter != nullptr ? std::string_view(filter) : default_filter);
    config.colour = parse_colour(std::getenv(kColourVariable));
    return config;
}

void install(Config config) {
    auto logger = std::make_shared<Logger>();
    logger->filter = std::move(config.filter);
    logger->sink = config.sink ? std::move(config.sink) : stderr_sink();
    switch (config.colour) {
        case Colour::always: logger->colour = true; break;
        case Colour::never: logger->colour = false; break;
        case Colour::automatic: logger->colour = logger->sink->is_terminal(); break;
    }
    std::lock_guard lock(g_install_mutex);
    std::atomic_store(&g_logger, std::shared_ptr<const Logger>(std::move(logger)));
}

bool enabled(Level level, std::string_view target) {
    auto logger = current();
    return logger && logger->filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour) {
    std::string stamp = text::rfc3339_seconds_z(std::chrono::system_clock::now());
    std::string name = fmt::format("{:<5}", level_name(level));
    if (colour) name = fmt::format("{}{}\x1b[0m", colour_code(level), name);
    return fmt::format("[{} {} {}] {}\n", stamp, name, target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
    auto logger = current();
    if (!logger || !logger->filter.enabled(level, target)) return;
    logger->sink->write(format_line(level, target, message, logger->colour));
}

void MemorySink::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> MemorySink::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        size_t end = line.find("] ");
        std::string message = end == std::string::npos ? line : line.substr(end + 2);
        if (!message.empty() && message.back() == '\n') message.pop_back();
        out.push_back(std::move(message));
    }
    return out;
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace corvane_common::logging
