// Host stand-in for `taskkill /PID n [/F]`: a termination request (SIGTERM),
// or a forced end (SIGKILL) with /F.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

[[nodiscard]] int main(int argc, char** argv) {
    // Only a value that fits a process id: a larger one would wrap to a
    // negative id, which signals a whole process group or, as -1, every
    // process of the machine.
    constexpr long kMaxPid = std::numeric_limits<pid_t>::max();
    long pid = -1;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "/PID" || arg == "/pid") && i + 1 < argc) {
            std::string_view value = argv[++i];
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
            if (ec != std::errc() || end != value.data() + value.size() || pid <= 0 || pid > kMaxPid) pid = -1;
        } else if (arg == "/F" || arg == "/f") {
            force = true;
        }
    }
    if (pid <= 0) {
        std::fputs("ERROR: Invalid syntax. Usage: taskkill /PID processid [/F]\r\n", stderr);
        return 1;
    }
    if (::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) != 0) {
        std::fprintf(stderr, "ERROR: The process \"%ld\" not found.\r\n", pid);
        return 128;
    }
    if (force) {
        std::printf("SUCCESS: The process with PID %ld has been terminated.\r\n", pid);
    } else {
        std::printf("SUCCESS: Sent termination signal to the process with PID %ld.\r\n", pid);
    }
    return 0;
}
