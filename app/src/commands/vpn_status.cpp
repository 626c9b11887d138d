#include "commands/vpn_status.hpp"

#include "common/json/writer.hpp"

namespace corvane_lib::commands {

VpnStatus status_from_service(const corvane_common::ipc::ServiceResponse& answer) {
    VpnStatus status;
    if (!answer.status) return status;
    const auto& service = *answer.status;
    status.state = service.state;
    status.connected_since = service.connected_since;
    status.bytes_sent = service.bytes_out;
    status.bytes_received = service.bytes_in;
    status.kill_switch_active = service.kill_switch_active;
    if (service.state == corvane_common::ipc::ConnectionState::error) status.error_message = service.error_message;
    return status;
}

std::string to_json(const VpnStatus& status) {
    corvane_common::json::Writer writer;
    writer.begin_object();
    writer.key("state").value(corvane_common::ipc::wire_text(status.state));
    writer.key("server");
    if (status.server) {
        status.server->serialize(writer);
    } else {
        writer.null();
    }
    writer.key("protocol");
    if (status.protocol) {
        writer.value(status.protocol->wire_text());
    } else {
        writer.null();
    }
    writer.key("connected_since").value(status.connected_since);
    writer.key("bytes_sent").value(status.bytes_sent);
    writer.key("bytes_received").value(status.bytes_received);
    writer.key("ip_address").value(status.ip_address);
    writer.key("server_port").value(status.server_port);
    writer.key("kill_switch_active").value(status.kill_switch_active);
    writer.key("error_message").value(status.error_message);
    writer.end_object();
    return writer.take();
}

}  // namespace corvane_lib::commands
