#pragma once
// Tests name the service's types without their folder's namespace.

namespace corvane_service {
namespace async {}
namespace engines {}
namespace exec {}
namespace guards::kill_switch {}
namespace host {}
namespace pipe {}
namespace routes {}
namespace tunnel {}
}  // namespace corvane_service

using namespace corvane_service;
using namespace corvane_service::async;
using namespace corvane_service::engines;
using namespace corvane_service::exec;
using namespace corvane_service::guards;
using namespace corvane_service::guards::kill_switch;
using namespace corvane_service::host;
using namespace corvane_service::pipe;
using namespace corvane_service::routes;
using namespace corvane_service::tunnel;
