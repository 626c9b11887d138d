#include "auth/oauth_callback.hpp"

#include "api_manager/url.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane_core::auth {
namespace {

namespace text = corvane_common::text;

struct PageTexts {
    std::string_view language;
    std::string_view success_title;
    std::string_view success_message;
    std::string_view failure_title;
    std::string_view failure_message;
};

constexpr std::array<PageTexts, 5> kPages = {{
    {"en", "Signed in", "You can close this tab and return to Corvane.", "Sign-in cancelled",
     "Return to Corvane to try again."},
    {"fr", "Connexion réussie", "Vous pouvez fermer cet onglet et revenir à Corvane.", "Connexion annulée",
     "Revenez à Corvane pour réessayer."},
    {"es", "Sesión iniciada", "Puedes cerrar esta pestaña y volver a Corvane.", "Inicio de sesión cancelado",
     "Vuelve a Corvane para intentarlo de nuevo."},
    {"ru", "Вход выполнен", "Можно закрыть эту вкладку и вернуться в Corvane.", "Вход отменён",
     "Вернитесь в Corvane, чтобы попробовать снова."},
    {"zh", "登录成功", "你可以关闭此标签页并返回 Corvane。", "登录已取消", "请返回 Corvane 重试。"},
}};

constexpr std::string_view kStyle =
    "body{font-family:-apple-system,system-ui,sans-serif;display:flex;justify-content:center;align-items:center;"
    "height:100vh;margin:0;background:#0f172a;color:#fff}"
    ".c{text-align:center}"
    ".ok{font-size:48px;margin-bottom:16px}"
    "h1{font-size:24px;margin:0 0 8px}"
    "p{color:#94a3b8;font-size:14px}";

const PageTexts& texts_for(std::string_view language) {
    for (const auto& p : kPages) {
        if (p.language == language) return p;
    }
    return kPages[0];
}

struct RedirectQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
};

// The first `code` and `state` pairs of the request target: the second
// word of the first line, read as a path on localhost.
[[nodiscard]] RedirectQuery redirect_query(std::string_view request) {
    RedirectQuery query;
    const std::string_view first_line = request.substr(0, request.find('\n'));
    const auto words = text::split_white_space(first_line);
    if (words.size() < 2) return query;
    auto parsed = url::parse("http://localhost" + std::string(words[1]));
    if (!parsed) return query;
    for (auto& [name, value] : url::parse_form(parsed->query.value_or(""))) {
        if (name == "code" && !query.code) query.code = std::move(value);
        if (name == "state" && !query.state) query.state = std::move(value);
    }
    return query;
}

}  // namespace

std::optional<std::string> authorization_code_from_request(std::string_view request, std::string_view expected_state) {
    RedirectQuery query = redirect_query(request);
    if (!query.code || query.state != expected_state) return std::nullopt;
    return std::move(query.code);
}

bool carries_state(std::string_view request, std::string_view expected_state) {
    return redirect_query(request).state == expected_state;
}

std::string page_language(std::string_view request) {
    for (std::string_view line : text::lines(request)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!text::equal_ignoring_ascii_case(text::trim(line.substr(0, colon)), "accept-language")) continue;
        std::string_view value = line.substr(colon + 1);
        while (true) {
            const size_t comma = value.find(',');
            const std::string_view item = value.substr(0, comma);
            std::string tag = text::ascii_lower(text::trim(item.substr(0, item.find(';'))));
            tag = tag.substr(0, tag.find('-'));
            if (!tag.empty()) {
                for (const auto& p : kPages) {
                    if (p.language == tag) return tag;
                }
            }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        break;  // only the first such line counts
    }
    return "en";
}

std::string render_oauth_callback_page(std::string_view request, bool success) {
    const std::string language = page_language(request);
    const PageTexts& t = texts_for(language);
    return fmt::format(
        "<!DOCTYPE html><html lang=\"{}\"><head><meta charset=\"utf-8\"><title>Corvane</title><style>{}</style></head>"
        "<body><div class=\"c\"><div class=\"ok\">{}</div><h1>{}</h1><p>{}</p></div></body></html>",
        language, kStyle, success ? "&#10003;" : "&#10005;", success ? t.success_title : t.failure_title,
        success ? t.success_message : t.failure_message);
}

std::string oauth_callback_answer(const std::string& page) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        page.size(), page);
}

}  // namespace corvane_core::auth
