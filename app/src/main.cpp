#include "platform/process.hpp"
#include "shell/run.hpp"

namespace {

int app_main(int argc, char** argv) {
    corvane_lib::shell::run(argc, argv);
    // Task threads may still be running: end without tearing down what they use.
    platform::process::exit_immediately(0);
}

}  // namespace

int main(int argc, char** argv) { return app_main(argc, argv); }
