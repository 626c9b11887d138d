#pragma once
// The one logging facade of both programs.
//
// Lines look like "[2025-03-01T08:15:02Z INFO  corvane_service] message":
// UTC time to whole seconds, the level padded to five, the target (a module
// path), the message. Which lines pass is decided by a filter in directive
// syntax, "info,corvane_core::api_manager=debug": a bare level sets the
// default, "target=level" a level for that module path and everything below
// it (the longest matching path wins), a bare target turns everything on for
// it, "off" silences. A message's controls are shown escaped and the lines
// after each of its line feeds are indented by four spaces: messages quote
// outside text, and none of them may pass for a record of its own. For the
// same reason a record keeps only a message's first 4 KiB, followed by
// "… ({} more bytes)".

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_common::logging {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The two environment variables of the facade, read by each program at start.
inline constexpr const char* kFilterVariable = "CORVANE_LOG";
inline constexpr const char* kColourVariable = "CORVANE_LOG_STYLE";

[[nodiscard]] std::string_view level_name(Level level);
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);

// Where finished lines go. `write` receives one whole line with its line
// feed and must not keep the view.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
    // Whether colour makes sense here when the colour choice is automatic.
    [[nodiscard]] virtual bool is_terminal() const { return false; }
};

// Standard error, one whole write per line.
[[nodiscard]] std::shared_ptr<Sink> stderr_sink();
// A file written entry by entry with no buffering in between, so the last
// line before an abrupt end is on disk. Truncates when `truncate` is true.
[[nodiscard]] std::shared_ptr<Sink> file_sink(const std::string& path, bool truncate, std::string* error = nullptr);
// The same, moved to "<path>.1" (replacing an older one) whenever a line
// would take it past `max_bytes`.
[[nodiscard]] std::shared_ptr<Sink> rotating_file_sink(const std::string& path, bool truncate, uint64_t max_bytes,
                                                       std::string* error = nullptr);

enum class Colour { automatic, always, never };
[[nodiscard]] Colour parse_colour(const char* value);  // "always", "never", anything else automatic

class Filter {
public:
    // Malformed "target=level" items are skipped, so a typo never silences
    // the rest; with no bare level the default passes errors only.
    [[nodiscard]] static Filter parse(std::string_view directives);
    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: the default
        Level level;
    };
    std::vector<Directive> directives_;
};

struct Config {
    Filter filter = Filter::parse("info");
    Colour colour = Colour::automatic;
    std::shared_ptr<Sink> sink;  // null: standard error
    // With colour on, the two brackets are dimmed as well.
    bool colour_brackets = false;
};

// Reads the two variables; `default_filter` applies when the filter variable is unset.
[[nodiscard]] Config config_from_environment(std::string_view default_filter);

// Installs the process-wide logger; before the first call nothing is logged.
void install(Config config);
// The same unless a logger is installed already; false when this one was dropped.
bool install_unless_installed(Config config);
[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The line as written, without colour: exposed for tests and other sinks.
[[nodiscard]] std::string format_line(Level level, std::string_view target, std::string_view message,
                                      bool colour = false);
struct LineStyle {
    bool colour = false;
    bool colour_brackets = false;
};
[[nodiscard]] std::string format_line(Level level, std::string_view target, std::string_view message,
                                      const LineStyle& style);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::trace, target, format, std::forward<Args>(args)...);
}

// Keeps every line in memory, for tests that check what was logged.
class MemorySink : public Sink {
public:
    void write(std::string_view line) override;
    [[nodiscard]] std::vector<std::string> lines() const;
    // The messages only (what follows "] "), in order, with the indent of
    // their further lines taken off again.
    [[nodiscard]] std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace corvane_common::logging
