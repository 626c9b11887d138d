#include "shell/bridge.hpp"

#include "platform/random.hpp"
#include "shell/permissions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdio>

namespace corvane_lib::shell {
namespace {

using nlohmann::json;

constexpr std::size_t kKeyBytes = 16;

// Runs before any script of the page, in the main frame only. The key and
// the handler's post function are held in this closure, so a page script
// that replaces window.webkit later changes nothing.
constexpr std::string_view kPageScript = R"js((() => {
  const KEY = "@KEY@";
  const FOCUS_EVENT = "@FOCUS@";
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const post = handler.postMessage;
  const listeners = new Map();

  function call(cmd, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                 : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ key: KEY, cmd: String(cmd), bytes: Array.from(view) });
      } else {
        message = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post.call(handler, message).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, callback) {
    const name = String(event);
    return call("shell.event.listen", { event: name }).then((id) => {
      listeners.set(id, { name, callback });
      return () => {
        if (listeners.delete(id)) call("shell.event.unlisten", { id }).catch(() => undefined);
      };
    });
  }

  function emit(name, payload) {
    for (const { name: wanted, callback } of Array.from(listeners.values())) {
      if (wanted !== name) continue;
      try {
        callback(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const op = (name) => () => call("shell.window." + name, {});
  const done = (name) => () => call("shell.window." + name, {}).then(() => undefined);
  const bridge = Object.freeze({
    invoke: call,
    listen,
    window: Object.freeze({
      minimize: done("minimize"),
      close: done("close"),
      startDragging: done("start_dragging"),
      show: done("show"),
      setFocus: done("set_focus"),
      isVisible: op("is_visible"),
      isMinimized: op("is_minimized"),
      onFocusChanged: (callback) => listen(FOCUS_EVENT, (focused) => callback(Boolean(focused))),
    }),
  });
  Object.defineProperty(window, "__CORVANE__", { value: bridge });
  Object.defineProperty(window, "__CORVANE_EMIT__", { value: emit });
})();
)js";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The same time whatever the content, so the key cannot be found byte by byte.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void report_dropped(std::string_view why) {
    std::fprintf(stderr, "Corvane: invocation dropped: %.*s\n", static_cast<int>(why.size()), why.data());
}

}  // namespace

Bridge::Bridge(std::string key, WindowOps window, Dispatch dispatch)
    : key_(std::move(key)), window_(std::move(window)), dispatch_(std::move(dispatch)) {}

bool Bridge::handle(std::string_view message, Reply reply) {
    const json call = json::parse(message, nullptr, false);
    if (!call.is_object() || !call.contains("key") || !call["key"].is_string()) {
        report_dropped("no invocation key");
        return false;
    }
    if (!same_key(call["key"].get_ref<const std::string&>(), key_)) {
        report_dropped("wrong invocation key");
        return false;
    }
    if (!call.contains("cmd") || !call["cmd"].is_string()) {
        reply(answer_error("invalid invocation: no command name"));
        return true;
    }
    std::string name = call["cmd"].get<std::string>();
    Payload payload = json::object();
    if (auto bytes = call.find("bytes"); bytes != call.end()) {
        Bytes raw;
        if (!bytes->is_array()) {
            reply(answer_error("invalid invocation: bytes"));
            return true;
        }
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
                reply(answer_error("invalid invocation: bytes"));
                return true;
            }
            raw.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
        }
        payload = std::move(raw);
    } else if (auto args = call.find("args"); args != call.end()) {
        payload = *args;
    }

    if (is_builtin(name)) {
        Outcome outcome = builtin(name, payload);
        reply(outcome ? answer_ok(*outcome) : answer_error(outcome.error()));
        return true;
    }
    Invocation invocation{name, std::move(payload), Responder([reply](Outcome outcome) {
                              reply(outcome ? answer_ok(*outcome) : answer_error(outcome.error()));
                          })};
    if (!dispatch_(std::move(invocation))) reply(answer_error(fmt::format("Command {} not found", name)));
    return true;
}

Outcome Bridge::builtin(std::string_view name, const Payload& payload) {
    if (!is_granted(name)) return std::unexpected(fmt::format("Command {} not allowed by ACL", name));
    const auto run = [](const std::function<void()>& op) -> Outcome {
        if (op) op();
        return "null";
    };
    const auto ask = [](const std::function<bool()>& op) -> Outcome { return (op && op()) ? "true" : "false"; };
    if (name == "shell.window.minimize") return run(window_.minimize);
    if (name == "shell.window.close") return run(window_.close);
    if (name == "shell.window.start_dragging") return run(window_.start_dragging);
    if (name == "shell.window.show") return run(window_.show);
    if (name == "shell.window.set_focus") return run(window_.set_focus);
    if (name == "shell.window.is_visible") return ask(window_.is_visible);
    if (name == "shell.window.is_minimized") return ask(window_.is_minimized);

    const json* args = std::get_if<json>(&payload);
    if (name == "shell.event.listen") {
        if (args == nullptr || !args->is_object() || !args->contains("event") || !(*args)["event"].is_string())
            return std::unexpected(fmt::format("command {} missing required key event", name));
        const uint64_t id = next_listener_++;
        listeners_.emplace(id, (*args)["event"].get<std::string>());
        return std::to_string(id);
    }
    if (name == "shell.event.unlisten") {
        if (args == nullptr || !args->is_object() || !args->contains("id") || !(*args)["id"].is_number_unsigned())
            return std::unexpected(fmt::format("command {} missing required key id", name));
        listeners_.erase((*args)["id"].get<uint64_t>());
        return "null";
    }
    // Granted, but nothing of the front end uses it, so the shell has none.
    return std::unexpected(fmt::format("Command {} not found", name));
}

std::optional<std::string> Bridge::emit_script(std::string_view event, std::string_view payload_json) const {
    bool heard = false;
    for (const auto& [id, name] : listeners_) heard = heard || name == event;
    if (!heard) return std::nullopt;
    return fmt::format("window.__CORVANE_EMIT__ && window.__CORVANE_EMIT__({}, {});",
                       json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace), payload_json);
}

std::string Bridge::page_script() const {
    std::string script(kPageScript);
    replace_all(script, "@KEY@", key_);
    replace_all(script, "@FOCUS@", kFocusChangedEvent);
    replace_all(script, "@HANDLER@", kMessageHandlerName);
    return script;
}

std::expected<std::string, std::string> new_invocation_key() {
    std::array<std::byte, kKeyBytes> bytes{};
    if (auto filled = platform::random::fill(bytes); !filled) return std::unexpected(filled.error());
    std::string key;
    for (std::byte b : bytes) key += fmt::format("{:02x}", static_cast<unsigned>(b));
    return key;
}

std::string answer_ok(std::string_view value_json) { return fmt::format(R"({{"ok":true,"value":{}}})", value_json); }

std::string answer_error(std::string_view text) {
    return fmt::format(R"({{"ok":false,"error":{}}})",
                       json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace corvane_lib::shell
