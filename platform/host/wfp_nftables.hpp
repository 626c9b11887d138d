#pragma once
// The enforcing half of the filtering model: the committed objects as
// nftables tables in the caller's network namespace.
//
// One table per session that owns a sublayer: a dynamic session's table
// carries the `owner` flag and belongs to that session's own netlink socket,
// so the kernel removes it when the socket closes, however the process ends;
// a plain session's table is ordinary and stays until deleted (not across a
// reboot). A sublayer is a pair of base chains, output for the connect
// layers and input for the accept layers, at a priority that follows its
// weight: an accept ends only its own chain, a drop is final, so a block in
// any sublayer wins as on the platform. Inside a sublayer the rules stand in
// weight order and the first match decides, as the highest-weight filter
// does. A connection is judged by the layer that authorised it: packets of
// the reply direction go through that layer's rules seen from the other
// side, so replies of a permitted connection pass and those of a connection
// the rules no longer permit do not.
//
// Hazard: only the session that owns a dynamic table can change it; the
// socket must not leak into child processes either, or the table would
// outlive the service with them.

#include "platform/wfp_inspect.hpp"

#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::wfp::nftables {

// The tables of plain sessions are named this and the session id.
inline constexpr std::string_view kPlainTablePrefix = "corvane_p_";

// Session ids become file names and table names: nothing but the hex
// digits the engine makes them of.
[[nodiscard]] bool session_id_form(std::string_view id);
// Whether a table's name has the shape of a plain session's: the prefix and
// a session id. Only such a table is taken for one of ours, to be kept or
// removed; any other stays as it is.
[[nodiscard]] bool plain_table_form(std::string_view name);

// Whether commits in this process act on real traffic: in a network
// namespace other than the machine's own (a test's), or when the host root
// is the machine's own. A test on a temporary machine in the machine's own
// namespace never touches its filters.
[[nodiscard]] bool enforcing();

struct Table {
    std::string name;
    std::string session;
    bool owned = false;  // a dynamic session's: the `owner` flag
    std::string text;    // the whole `table inet NAME { ... }` block
};

// The tables for these objects, in the order their sessions first own a
// sublayer. An application id stands for the control group its program was
// started in (app_groups.hpp). Filters whose condition has no nftables form
// here (an application whose group does not exist now, an interface that
// does not exist) are left out, so such a permit lets nothing through.
[[nodiscard]] std::vector<Table> render(const std::vector<LiveSubLayer>& sublayers,
                                        const std::vector<const LiveFilter*>& filters);
[[nodiscard]] std::vector<Table> render(const std::vector<LiveSubLayer>& sublayers,
                                        const std::list<LiveFilter>& filters);

// The table a session's sublayers stand in.
[[nodiscard]] std::string table_name(const Owner& owner);

// One netlink socket of this process (close-on-exec), through which whole
// batches are applied atomically.
class Socket {
public:
    [[nodiscard]] static std::expected<Socket, Status> open();
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    ~Socket();

    // One batch: all of it applies or none.
    [[nodiscard]] Status run(const std::string& commands);
    // What a listing command prints; nullopt when it fails.
    [[nodiscard]] std::optional<std::string> list(const std::string& command);

    struct Impl;

private:
    explicit Socket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The batch that turns the kernel's tables for `before` into those for
// `after`, acting as session `session`. Another dynamic session's table is
// left out: only that session's socket may change it, and its text may
// differ between the two renderings for what the world did meanwhile (an
// interface came or went) with nothing of its objects changed. A change
// of its objects is refused before it comes to this.
[[nodiscard]] std::string batch(const std::vector<Table>& before, const std::vector<Table>& after,
                                const std::string& session);

// The names of the plain sessions' tables in force in this namespace, from
// one table dump of the kernel's (a listing through libnftables would
// build its whole cache, every set element included); nullopt when the
// kernel could not be asked.
[[nodiscard]] std::optional<std::vector<std::string>> plain_table_names();

// A plain session's table in force, and the sublayers it stands for as
// its chains' comments name them (`render` writes a sublayer's key first).
struct PlainTable {
    std::string name;
    std::vector<Guid> sublayers;
};
// The plain sessions' tables in force in this namespace, from a listing of
// their chains (a table listing would print every set element); nullopt
// when the kernel could not be asked.
[[nodiscard]] std::optional<std::vector<PlainTable>> plain_tables(Socket& socket);
// Commands that remove these tables, whether or not they are there.
[[nodiscard]] std::string removal(const std::vector<std::string>& names);

}  // namespace platform::wfp::nftables
