// The hand-over a later launch sends the running instance: a count of
// arguments, each argument and the working folder with its four-byte
// little-endian length. An accepted message is exactly what the encoder
// makes of what was read (nothing trailing, nothing skipped), and no
// message holds more arguments than it has bytes for.

#include "shell/single_instance.hpp"
#include "support/checks.hpp"

#include <string>

namespace shell = corvane_lib::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    const auto hand_over = shell::decode_hand_over(bytes);
    if (!hand_over) return 0;
    fuzz::require(4 + 4 * (hand_over->args.size() + 1) <= size, "more arguments than the message has bytes for");
    fuzz::require(shell::encode_hand_over(hand_over->args, hand_over->cwd) == bytes,
                  "an accepted hand-over is not what its reading encodes to");
    return 0;
}
