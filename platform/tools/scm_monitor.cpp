// scm_monitor: the service manager's process for one started service,
// which `sc start` (any start through the manager) runs afresh:
//
//   scm_monitor NAME [ARG...]
//
// with its answer to the starter on descriptor 3.

#include "scm_monitor.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    platform::scm::run_monitor(argv[1], std::vector<std::string>(argv + 2, argv + argc));
}
