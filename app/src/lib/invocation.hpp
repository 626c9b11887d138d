#pragma once
// One invocation of a command by the front end, as the shell hands it over:
// the name, the argument payload and the one-shot responder.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace corvane_lib {

// A JSON value, or the raw bytes of a call that sent no JSON.
using Bytes = std::vector<uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;

// The answer as JSON text, or the error text.
using Outcome = std::expected<std::string, std::string>;

// Delivers exactly one outcome; later ones are dropped, so a command can
// never answer a front-end call twice.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(Outcome)> deliver)
        : deliver_(std::make_shared<std::function<void(Outcome)>>(std::move(deliver))) {}

    void operator()(Outcome outcome) {
        if (!deliver_) return;
        auto deliver = std::move(deliver_);
        if (*deliver) (*deliver)(std::move(outcome));
    }
    [[nodiscard]] bool answered() const { return !deliver_; }

private:
    std::shared_ptr<std::function<void(Outcome)>> deliver_;
};

struct Invocation {
    std::string name;
    Payload payload = nlohmann::json::object();
    Responder respond;
};

}  // namespace corvane_lib
