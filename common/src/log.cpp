#include "common/log.hpp"

#include "common/text.hpp"
#include "common/time_format.hpp"

#include "platform/output_stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

namespace corvane_common::logging {
namespace {

// Put before every line of a message after the first, so that a line feed in
// quoted outside text cannot start what reads as a record of its own.
constexpr std::string_view kContinuationIndent = "    ";
// The most of a message one record holds, before its controls are escaped:
// messages quote outside text (a client's configuration, an engine's
// output), and one request must not be able to wipe the log's history.
// Escapes and indents can at most quintuple it on the line.
constexpr std::size_t kMessageLimitBytes = 4096;

class StreamSink : public Sink {
public:
    explicit StreamSink(platform::output_stream::Stream stream) : stream_(std::move(stream)) {}
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        (void)stream_.write(line);
    }
    bool is_terminal() const override { return stream_.is_terminal(); }

private:
    platform::output_stream::Stream stream_;
    std::mutex mutex_;
};

struct Logger {
    Filter filter;
    std::shared_ptr<Sink> sink;
    LineStyle style;
};

std::mutex g_install_mutex;
std::shared_ptr<const Logger> g_logger;  // read through std::atomic_load

std::shared_ptr<const Logger> current() { return std::atomic_load(&g_logger); }

[[nodiscard]] std::string_view colour_code(Level level) {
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

[[nodiscard]] bool target_matches(std::string_view directive, std::string_view target) {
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
    const std::string lower = text::ascii_lower(text);
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

std::shared_ptr<Sink> stderr_sink() {
    static auto sink = std::make_shared<StreamSink>(platform::output_stream::Stream::standard_error());
    return sink;
}

std::shared_ptr<Sink> file_sink(const std::string& path, bool truncate, std::string* error) {
    auto stream = platform::output_stream::Stream::open_file(path, truncate);
    if (!stream) {
        if (error) *error = stream.error();
        return nullptr;
    }
    return std::make_shared<StreamSink>(std::move(*stream));
}

namespace {

// A file that moves to "<path>.1" (replacing an older one) before a line
// would take it past its size, so a log has a bound on disk.
class RotatingFileSink : public Sink {
public:
    RotatingFileSink(std::string path, platform::output_stream::Stream stream, uint64_t max_bytes)
        : path_(std::move(path)), max_bytes_(max_bytes), size_(stream.size()), file_(std::move(stream)) {}
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
        if (!file_) return;
        (void)file_->write(line);
        size_ += line.size();
    }

private:
    void rotate() {
        file_.reset();
        std::error_code ignored;
        std::filesystem::rename(path_, path_ + ".1", ignored);
        auto fresh = platform::output_stream::Stream::open_file(path_, true);
        if (fresh) file_.emplace(std::move(*fresh));
        size_ = 0;
    }

    std::string path_;
    uint64_t max_bytes_;
    uint64_t size_;
    std::optional<platform::output_stream::Stream> file_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Sink> rotating_file_sink(const std::string& path, bool truncate, uint64_t max_bytes,
                                         std::string* error) {
    auto stream = platform::output_stream::Stream::open_file(path, truncate);
    if (!stream) {
        if (error) *error = stream.error();
        return nullptr;
    }
    return std::make_shared<RotatingFileSink>(path, std::move(*stream), max_bytes);
}

Colour parse_colour(const char* value) {
    if (value == nullptr) return Colour::automatic;
    std::string_view v(value);
    if (v == "always") return Colour::always;
    if (v == "never") return Colour::never;
    return Colour::automatic;
}

Filter Filter::parse(std::string_view directives) {
    Filter filter;
    filter.directives_.push_back({"", Level::error});  // when no bare level is given
    while (!directives.empty()) {
        size_t comma = directives.find(',');
        std::string_view item = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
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

namespace {

[[nodiscard]] std::shared_ptr<const Logger> make_logger(Config config) {
    auto logger = std::make_shared<Logger>();
    logger->filter = std::move(config.filter);
    logger->sink = config.sink ? std::move(config.sink) : stderr_sink();
    logger->style.colour_brackets = config.colour_brackets;
    switch (config.colour) {
        case Colour::always: logger->style.colour = true; break;
        case Colour::never: logger->style.colour = false; break;
        case Colour::automatic: logger->style.colour = logger->sink->is_terminal(); break;
    }
    return logger;
}

}  // namespace

void install(Config config) {
    auto logger = make_logger(std::move(config));
    std::lock_guard lock(g_install_mutex);
    std::atomic_store(&g_logger, std::move(logger));
}

bool install_unless_installed(Config config) {
    std::lock_guard lock(g_install_mutex);
    if (std::atomic_load(&g_logger)) return false;
    std::atomic_store(&g_logger, make_logger(std::move(config)));
    return true;
}

bool enabled(Level level, std::string_view target) {
    auto logger = current();
    return logger && logger->filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour) {
    return format_line(level, target, message, LineStyle{colour, false});
}

std::string format_line(Level level, std::string_view target, std::string_view message, const LineStyle& style) {
    std::string stamp = text::rfc3339_seconds_z(std::chrono::system_clock::now());
    std::string name = fmt::format("{:<5}", level_name(level));
    std::string_view open = "[";
    std::string_view close = "]";
    if (style.colour) name = fmt::format("{}{}\x1b[0m", colour_code(level), name);
    if (style.colour && style.colour_brackets) {
        open = "\x1b[2m[\x1b[0m";
        close = "\x1b[2m]\x1b[0m";
    }
    std::string line = fmt::format("{}{} {} {}{} ", open, stamp, name, target, close);
    const std::string shown = text::escape_controls(text::clip(message, kMessageLimitBytes), text::LineFeeds::kept);
    for (std::string_view rest = shown;;) {
        const size_t feed = rest.find('\n');
        if (feed == std::string_view::npos) {
            line += rest;
            break;
        }
        line += rest.substr(0, feed + 1);
        line += kContinuationIndent;
        rest.remove_prefix(feed + 1);
    }
    line += '\n';
    return line;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto logger = current();
    if (!logger || !logger->filter.enabled(level, target)) return;
    logger->sink->write(format_line(level, target, message, logger->style));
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
        // A coloured line closes its bracket with a colour reset.
        constexpr std::string_view kColouredClose = "]\x1b[0m ";
        size_t end = line.find(kColouredClose);
        size_t skip = kColouredClose.size();
        if (end == std::string::npos) {
            end = line.find("] ");
            skip = 2;
        }
        std::string_view logged = line;
        logged.remove_prefix(end == std::string::npos ? 0 : end + skip);
        if (logged.ends_with('\n')) logged.remove_suffix(1);
        std::string message;
        for (;;) {
            const size_t feed = logged.find('\n');
            message += logged.substr(0, feed);
            if (feed == std::string_view::npos) break;
            message += '\n';
            logged.remove_prefix(feed + 1);
            if (logged.starts_with(kContinuationIndent)) logged.remove_prefix(kContinuationIndent.size());
        }
        out.push_back(std::move(message));
    }
    return out;
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace corvane_common::logging
