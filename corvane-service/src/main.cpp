/*
 * Passes the command line to the host and returns its exit code.
 */
#include "host/service_host.hpp"

int main(int argc, char** argv) { return corvane_service::host::ServiceHost::entry(argc, argv); }
