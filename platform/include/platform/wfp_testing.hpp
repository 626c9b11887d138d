#pragma once
// Test-only controls of this process's filtering-platform calls.
// Defined only in the test variant of the platform library, which test
// programs link (see platform/CMakeLists.txt); a shipped program that used
// them would not link.

#include "platform/wfp.hpp"

#include <functional>

namespace platform::wfp::testing {

enum class Call {
    engine_open,
    engine_close,
    transaction_begin,
    transaction_commit,
    transaction_abort,
    sublayer_add,
    sublayer_delete,
    filter_add,
    filter_delete,
    app_id,
};

// The `nth` call of `kind` from now on (1 is the next one) fails with
// `status` and does nothing else.
void fail_call(Call kind, unsigned nth, Status status);

// The `nth` call of `kind` from now on (1 is the next one) throws midway,
// as an allocation might: a change once it has altered the transaction's
// state, a commit once it has rendered the tables it puts in force.
void throw_midway(Call kind, unsigned nth);

// Runs before every call of this process, with the call's kind; a test may
// inspect or decide flows from it (it must not call the engine itself).
void set_call_hook(std::function<void(Call)> hook);

// Forgets every injected failure, throw and the hook.
void reset();

}  // namespace platform::wfp::testing
