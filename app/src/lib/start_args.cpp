/*
 * Scans the arguments for the hidden switch, starting at 1 to skip the program path.
 */
#include "lib/start_args.hpp"

#include <string_view>

namespace corvane_lib {

bool is_hidden_start(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == kHiddenSwitch) return true;
    }
    return false;
}

}  // namespace corvane_lib
