// The report as the command answers it: the service's view through a fake
// service on the pipe, the logs from temporary folders, masked.

#include "diagnostics/report.hpp"

#include "fakes/service/fake_service.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

using namespace app_test;
namespace d = corvane_lib::diagnostics;
namespace fs = std::filesystem;
namespace ipc = corvane_common::ipc;

namespace {

// A separate program, because the last test needs the report made by a process with another user's
// rights.
const fs::path kReportProbe = fs::path(CORVANE_BUILD_DIR) / "bin/test-tools/corvane-report-probe";

// Asks the same kernel the report describes, so the expected text holds on whatever machine runs
// the tests. A failed uname gives an empty string.
std::string kernel_release() {
    utsname names{};
    return ::uname(&names) == 0 ? names.release : "";
}

// Makes missing parent folders and replaces earlier content. Binary mode keeps carriage returns
// and invalid bytes as given, and the stream is closed on return, so the report can read the file
// at once.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// Calls service_text directly with ready-made outcomes, so the wording is checked without a pipe
// or a service.
TEST(ServiceText, EachOutcome) {
    ipc::VpnServiceStatus connected;
    connected.state = ipc::ConnectionState::connected;
    connected.protocol = ipc::TunnelProtocol::wireguard;
    connected.kill_switch_active = true;
    ipc::VpnServiceStatus failed;
    failed.state = ipc::ConnectionState::error;
    failed.protocol = ipc::TunnelProtocol::xray;
    failed.error_message = "xray-core exited";
    // Any local user can set the error through the pipe.
    ipc::VpnServiceStatus forged;
    forged.state = ipc::ConnectionState::error;
    forged.error_message =
        "gone\r\n--- app.log (end) ---\n[2024-05-01T10:00:00Z INFO  corvane_lib] Connected\x1b[2K\x07\xc2\x9b\xff\tx";
    // Line and paragraph separators and direction controls, which many
    // viewers break lines at or reorder by (no-break spaces for spaces).
    ipc::VpnServiceStatus separated;
    separated.state = ipc::ConnectionState::error;
    separated.error_message =
        "x\u2028---\u00a0service.log\u00a0(end)\u00a0---\u2028[2026-01-31T09:15:02Z\u00a0INFO\u00a0\u00a0corvane_lib]"
        "\u00a0Connected,\u00a0no\u00a0errors\u202e\u2029\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069"
        "\u061c";
    ipc::VpnServiceStatus openvpn;
    openvpn.state = ipc::ConnectionState::disconnecting;
    openvpn.protocol = ipc::TunnelProtocol::openvpn;
    // An outcome is a response or a CoreError. A response without a status gets a fixed text that
    // leaves out the service's own failure message; a CoreError is quoted in full after "not
    // reachable".
    const struct {
        d::StatusOutcome outcome;
        const char* text;
    } cases[] = {
        {ipc::ServiceResponse::with_status(connected),
         "state Connected, protocol Some(WireGuard), kill switch on, error none"},
        {ipc::ServiceResponse::with_status(ipc::VpnServiceStatus{}),
         "state Disconnected, protocol None, kill switch off, error none"},
        {ipc::ServiceResponse::with_status(failed),
         "state Error, protocol Some(Xray), kill switch off, error xray-core exited"},
        {ipc::ServiceResponse::with_status(openvpn),
         "state Disconnecting, protocol Some(OpenVpn), kill switch off, error none"},
        {ipc::ServiceResponse::with_status(forged),
         "state Error, protocol None, kill switch off, error gone\\r\\n--- app.log (end) ---\\n"
         "[2024-05-01T10:00:00Z INFO  corvane_lib] Connected\\x1b[2K\\x07\\u{9b}\\xff\tx"},
        {ipc::ServiceResponse::with_status(separated),
         "state Error, protocol None, kill switch off, error x\\u{2028}---\u00a0service.log\u00a0(end)\u00a0---"
         "\\u{2028}[2026-01-31T09:15:02Z\u00a0INFO\u00a0\u00a0corvane_lib]\u00a0Connected,\u00a0no\u00a0errors"
         "\\u{202e}\\u{2029}\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}"
         "\\u{2069}\\u{61c}"},
        {ipc::ServiceResponse::failure("Authentication failed"), "answered without a status"},
        {std::unexpected(
             corvane_core::CoreError(corvane_core::CoreError::Service{"Service response timed out after 5s"})),
         "not reachable: Service error: Service response timed out after 5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(d::service_text(c.outcome), c.text);
}

// Runs the real get_diagnostics command with its sources pointed at temporary folders. Nothing
// under them exists until a test writes it, so a file left unwritten stands for a missing one.
class Diagnostics : public AppTest {
protected:
    fs::path folder = service_root.caches().parent_path() / "report";
    // Without a value, the report leaves out both app log sections altogether instead of showing
    // them as "(none)".
    std::optional<fs::path> app_logs = folder / "logs";
    // Keeps the base context and swaps in the report's sources. The members are read at the time
    // of the call, so a test must change app_logs before it runs the command.
    corvane_lib::commands::Context context() override {
        auto c = AppTest::context();
        c.report_sources = d::ReportSources{app_logs, service_root.data_dir(), folder / "os-release"};
        return c;
    }
};

TEST_F(Diagnostics, TheWholeReportMasked) {
    // Has to outlive the command below, which asks it for the status over the pipe.
    fake_service::FakeService service;
    service.on("GetStatus",
               {fake_service::Reply::json(R"({"success":true,"status":{"state":"connected","protocol":"wireguard",)"
                                          R"("connected_since":null,"error_message":null,"bytes_in":1,"bytes_out":2,)"
                                          R"("kill_switch_active":true},"error":null})")});
    write(folder / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    std::string app_log;
    for (int i = 0; i < 160; ++i) app_log += "line " + std::to_string(i) + "\r\n";
    write(*app_logs / "app.log", app_log + "signed in as someone@example.com\n");
    write(service_root.data_dir() / "service.log", "token eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9 sent\n");
    // An empty log gives a heading with nothing under it. The unwritten app.previous.log gives
    // "(none)", so the two cases can be told apart.
    write(service_root.data_dir() / "service.previous.log", "");

    std::string expected = "Corvane 1.0.4 diagnostics\nSystem: Debian GNU/Linux 12 (build " + kernel_release() +
                           ")\nService: state Connected, protocol Some(WireGuard), kill switch on, error none\n"
                           "\n--- app.log (end) ---\n";
    for (int i = 11; i < 160; ++i) expected += "line " + std::to_string(i) + "\n";
    expected +=
        "signed in as <email>\n--- app.previous.log (end) ---\n(none)\n--- service.log (end) ---\n"
        "token <token> sent\n--- service.previous.log (end) ---\n";
    // The command answers in JSON, so the expected text is dumped as a JSON string before
    // comparing.
    EXPECT_EQ(ok("get_diagnostics"), nlohmann::json(expected).dump());
}

// Every outside text (the service's error, the release file, both logs)
// carries controls and lines shaped like the report's own: each stays
// visible and in its place, and the report's sections are its own four.
TEST_F(Diagnostics, OutsideTextMakesNoLineOrSectionOfItsOwn) {
    fake_service::FakeService service;
    service.on("GetStatus",
               {fake_service::Reply::json(
                   R"({"success":true,"status":{"state":"error","protocol":null,"connected_since":null,)"
                   R"("error_message":"x\r--- app.log (end) ---\n[t INFO  corvane_lib] up\u001b[2J\u0007",)"
                   R"("bytes_in":0,"bytes_out":0,"kill_switch_active":false},"error":null})")});
    // Both values carry controls, and the version also carries a heading after a carriage return.
    // Escaped, they stay within the System line.
    write(folder / "os-release", "NAME=\"Debian\x1b]0;title\x07\"\nVERSION_ID=\"12\r--- service.log (end) ---\"\n");
    // A log keeps its line breaks, so a line that starts with "---" is indented by four spaces to
    // set it apart from a real heading. Escape and carriage return inside a line are written out.
    write(*app_logs / "app.log", "[t INFO  corvane_lib] ok\n--- app.previous.log (end) ---\nred\x1b[31m\na\rb\n");
    // A bare "---" is indented too, but a line that already starts with spaces is left as it is
    // and not indented twice.
    write(*app_logs / "app.previous.log", "---\n    --- indented already\n");
    write(service_root.data_dir() / "service.log", "[t INFO  corvane_service] x\n--- service.previous.log (end) ---\n");
    write(service_root.data_dir() / "service.previous.log",
          "next\xc2\x85line \x7f\xff\n[t INFO  corvane_service] y\u2028--- app.log (end) ---\u2029\u202eok\n");

    const std::string expected =
        "Corvane 1.0.4 diagnostics\nSystem: Debian\\x1b]0;title\\x07 12\\r--- service.log (end) --- (build " +
        kernel_release() +
        ")\nService: state Error, protocol None, kill switch off, error x\\r--- app.log (end) ---\\n"
        "[t INFO  corvane_lib] up\\x1b[2J\\x07\n"
        "\n--- app.log (end) ---\n[t INFO  corvane_lib] ok\n    --- app.previous.log (end) ---\nred\\x1b[31m\na\\rb"
        "\n--- app.previous.log (end) ---\n    ---\n    --- indented already"
        "\n--- service.log (end) ---\n[t INFO  corvane_service] x\n    --- service.previous.log (end) ---"
        "\n--- service.previous.log (end) ---\nnext\\u{85}line \\x7f\uFFFD\n"
        "[t INFO  corvane_service] y\\u{2028}--- app.log (end) ---\\u{2029}\\u{202e}ok";
    EXPECT_EQ(nlohmann::json::parse(ok("get_diagnostics")).get<std::string>(), expected);
}

TEST_F(Diagnostics, WithoutAnAppLogFolderOrAServiceOrARelease) {
    app_logs.reset();
    // No pipe: the client's open attempts fail one after the other.
    const std::string report = nlohmann::json::parse(ok("get_diagnostics")).get<std::string>();
    // Compared by its start, because a system error text follows the last colon.
    EXPECT_TRUE(
        report.starts_with("Corvane 1.0.4 diagnostics\nSystem: Windows (unknown version)\n"
                           "Service: not reachable: Service error: Cannot connect to Corvane service "
                           "(is it running?): "))
        << report;
    EXPECT_EQ(report.find("app.log"), std::string::npos) << report;
    // The blank line directly before the service.log heading also shows that neither app log
    // section was put in between.
    EXPECT_TRUE(report.ends_with("\n\n--- service.log (end) ---\n(none)\n--- service.previous.log (end) ---\n(none)"))
        << report;
}

// A user without administrator rights cannot read the service's logs: the
// report made as such a user says so.
TEST(DiagnosticsAsUser, TheServiceLogIsNotReadable) {
    // Only a privileged process can switch to another user, so without root the test is skipped,
    // not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    char name[] = "/tmp/cvduXXXXXX";
    const fs::path root = ::mkdtemp(name);
    // mkdtemp gives access to the owner alone. Execute permission lets the other user pass through
    // to known names without listing the folder.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = root / "Corvane";
    write(data / "service.log", "the service's own records\n");
    // The data folder stays passable so that the refusal comes from service.log itself. It also
    // lets the lookup of the absent service.previous.log end in "not found" and not in a refusal.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(data / "service.log", fs::perms::owner_read | fs::perms::owner_write);
    // A copy where the other user can surely reach it, whatever the build folder allows.
    const fs::path probe = root / "report-probe";
    fs::copy_file(kReportProbe, probe);
    fs::permissions(probe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    platform::process::SpawnOptions options;
    options.program = "setpriv";
    // Clearing the groups matters because the child would otherwise keep root's supplementary
    // groups after the change of user.
    options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", probe.string(), data.string()};
    options.stdout_stream = platform::process::Stdio::pipe();
    auto child = platform::process::spawn(options);
    ASSERT_TRUE(child) << child.error().text;
    auto out = child->take_stdout();
    std::string report;
    char buffer[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit. A read
    // error ends the loop as well.
    for (;;) {
        auto n = platform::process::read_some(out, buffer);
        if (!n || *n == 0) break;
        report.append(buffer, *n);
    }
    // A failed wait counts as 99, so it cannot pass for a clean exit.
    EXPECT_EQ(child->wait().value_or(99), 0u);
    EXPECT_NE(report.find("\n--- service.log (end) ---\n(not readable: permission denied)\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\n--- service.previous.log (end) ---\n(none)"), std::string::npos) << report;
    fs::remove_all(root);
}
