#include "host/service_host.hpp"

int main(int argc, char** argv) { return ServiceHost::entry(argc, argv); }
