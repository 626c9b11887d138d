// Test tool: makes the test exchanges of support/traffic.hpp from a process
// of its own, one per line of standard input ("udp IP PORT" or
// "tcp IP PORT [DROP RULE NAME]"), and answers each with a line
// "answered", "dropped" or "failed". Ends at the end of its input.

#include "support/traffic.hpp"

#include <iostream>
#include <sstream>
#include <string>

int main() {
    using namespace test_support::traffic;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string kind, ip, rule;
        unsigned port = 0;
        words >> kind >> ip >> port;
        std::getline(words >> std::ws, rule);
        Outcome o = Outcome::failed;
        if (kind == "udp" && port > 0 && port <= 0xFFFF) o = udp(ip, static_cast<uint16_t>(port));
        if (kind == "tcp" && port > 0 && port <= 0xFFFF) o = tcp(ip, static_cast<uint16_t>(port), rule);
        std::cout << o << std::endl;
    }
    return 0;
}
