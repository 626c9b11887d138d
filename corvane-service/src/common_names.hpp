#pragma once
// The service's short names for the shared library's namespaces.

namespace corvane_common {
namespace ipc {}
namespace json {}
namespace logging {}
namespace net {}
namespace text {}
}  // namespace corvane_common

namespace corvane_service {
namespace ipc = corvane_common::ipc;
namespace json = corvane_common::json;
namespace logging = corvane_common::logging;
namespace net = corvane_common::net;
namespace text = corvane_common::text;
}  // namespace corvane_service
