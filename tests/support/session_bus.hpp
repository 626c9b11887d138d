#pragma once
// The configuration of a private session bus for a test's own session.

#include <filesystem>
#include <string>

namespace test_support {

// A session bus as the system's configuration makes it, but listening in
// `folder`: the system's listens in /tmp, and a bus ended with the session's
// processes leaves its socket there. Without `activation` it starts no
// service on demand.
inline std::string session_bus_config(const std::filesystem::path& folder, bool activation = true) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=)" +
           folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
)" + (activation ? "  <standard_session_servicedirs/>\n" : "") +
           R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace test_support
