// The strict JSON reader every record decoder stands on. Every fault names
// a position inside the text. What it accepts is JSON by any other reader
// too (the document model's), with the same strings and numbers; the
// grammar-only check accepts all that the decoding one does; a captured
// value is the exact text of the document.

#include "common/json/decode.hpp"
#include "support/checks.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace json = corvane_common::json;

namespace {

// Reads any value by its kind, as a record decoder would, into the model.
json::Status walk(json::Reader& r, nlohmann::json& out) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case json::Kind::null: {
            auto null = r.read_null();
            if (!null) return std::unexpected(null.error());
            out = nullptr;
            return {};
        }
        case json::Kind::boolean: {
            auto flag = r.read_bool();
            if (!flag) return std::unexpected(flag.error());
            out = *flag;
            return {};
        }
        case json::Kind::number: {
            auto number = r.read_f64();
            if (!number) return std::unexpected(number.error());
            out = *number;
            return {};
        }
        case json::Kind::string: {
            auto text = r.read_string();
            if (!text) return std::unexpected(text.error());
            out = std::move(*text);
            return {};
        }
        case json::Kind::array:
            out = nlohmann::json::array();
            return r.read_array("a sequence", [&](std::size_t) { return walk(r, out.emplace_back()); });
        case json::Kind::object:
            out = nlohmann::json::object();
            return r.read_object("a map", [&](std::string_view key) { return walk(r, out[std::string(key)]); });
    }
    return {};
}

// Numbers compared by value, as the walk reads every one as a double.
bool same(const nlohmann::json& ours, const nlohmann::json& theirs) {
    if (theirs.is_number()) return ours.is_number() && ours.get<double>() == theirs.get<double>();
    if (ours.type() != theirs.type()) return false;
    if (ours.is_array()) {
        if (ours.size() != theirs.size()) return false;
        for (std::size_t i = 0; i < ours.size(); ++i)
            if (!same(ours[i], theirs[i])) return false;
        return true;
    }
    if (ours.is_object()) {
        if (ours.size() != theirs.size()) return false;
        for (auto it = ours.begin(); it != ours.end(); ++it) {
            auto found = theirs.find(it.key());
            if (found == theirs.end() || !same(it.value(), *found)) return false;
        }
        return true;
    }
    return ours == theirs;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    auto skim = [&](json::Check check) {
        return json::read_document(text, [&](json::Reader& r) { return r.skip_value(check); });
    };
    auto decodable = skim(json::Check::decodable);
    auto well_formed = skim(json::Check::well_formed);
    if (!decodable) fuzz::check_error(text, decodable.error());
    if (!well_formed) fuzz::check_error(text, well_formed.error());

    nlohmann::json walked;
    auto read = json::read_document(text, [&](json::Reader& r) { return walk(r, walked); });
    if (!read) fuzz::check_error(text, read.error());

    if (!decodable) return 0;
    if (!well_formed) fuzz::fail("grammar check refuses what decoding accepts", well_formed.error().text());
    // The model refuses numbers beyond a double, which the grammar allows.
    if (!nlohmann::json::accept(text)) {
        try {
            const auto parsed = nlohmann::json::parse(text);
            fuzz::fail("the model accepts what it refused", parsed.dump());
        } catch (const nlohmann::json::exception& e) {
            const std::string_view why = e.what();
            fuzz::require(why.find("number overflow") != std::string_view::npos,
                          "accepted text is not JSON to the document model", why);
        }
    }

    std::string_view captured;
    auto capture = json::read_document(text, [&](json::Reader& r) -> json::Status {
        auto value = r.capture_value();
        if (!value) return std::unexpected(value.error());
        captured = *value;
        return {};
    });
    if (!capture) fuzz::fail("capture refuses what skipping accepts", capture.error().text());
    std::size_t first = 0, last = text.size();
    while (first < last && is_space(text[first])) ++first;
    while (last > first && is_space(text[last - 1])) --last;
    fuzz::require(captured.data() == text.data() + first && captured.size() == last - first,
                  "captured value is not the document's text");

    if (read) {
        const auto theirs = nlohmann::json::parse(text);  // every number read as a finite double
        fuzz::require(same(walked, theirs), "accepted document reads differently from the document model",
                      walked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return 0;
}
