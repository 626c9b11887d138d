// `wfp/state.json` as the filtering model reads it at every write
// transaction: any bytes get an answer (a state, an earlier boot's file, or
// a file to set aside with its reason), never a crash; a state it reads,
// written again, reads back as the same text.

#include "support/checks.hpp"
#include "wfp_store.hpp"

namespace store = platform::wfp::store;

namespace {

// The boot the seeds of this boot were written in.
constexpr std::string_view kBoot = "6e3c2b1a-0f4d-4c5e-9a8b-7d6c5e4f3a2b";

// Sessions whose id ends in an even digit live: the others' filters are
// left out as they are read.
bool alive(const std::string& id) {
    const char last = id.empty() ? '1' : id.back();
    return last >= '0' && last <= '9' && (last - '0') % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    auto read = store::read_text(text, kBoot, alive);
    using Kind = store::FileContent::Kind;
    if (read.kind == Kind::unreadable) {
        fuzz::require(!read.problem.empty(), "a file set aside without a reason");
        return 0;
    }
    if (read.kind == Kind::earlier_boot) return 0;
    fuzz::require(read.state.boot_id == kBoot, "a state of another boot taken as this boot's", read.state.boot_id);
    const std::string written = store::state_text(read.state, read.generation);
    fuzz::require_utf8(written, "state written as text that is not UTF-8");
    auto again = store::read_text(written, kBoot, alive);
    fuzz::require(again.kind == Kind::state, "a state written does not read back", again.problem);
    fuzz::require(store::state_text(again.state, again.generation) == written, "a state reads back different", written);
    return 0;
}
