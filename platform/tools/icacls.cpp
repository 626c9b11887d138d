// icacls: the Windows access-rights tool, for the argument forms the
// service uses, mapped onto owner and mode bits.
//
//   icacls PATH [/setowner SID] [/inheritance:r] [/grant SID:PERM ...] [/reset] [/T] [/C] [/Q]
//
// PATH may end in a "*" component (every entry of that folder). SIDs:
// *S-1-5-18 (LocalSystem) and *S-1-5-32-544 (Administrators) stand for the
// owner class (root), *S-1-5-4 (interactive users) for group and others.
// PERM is a run of (OI) (CI) flags and one right: F or M (read, write,
// enter), RX or R (read, enter), W (write).
//
// Users' M or W on a folder lets them add entries but delete or rename only
// their own (the sticky bit), as on Windows, where deleting another's entry
// takes F's delete-child right.
//
// The model of inheritance: a folder whose "others" class may write passes
// modify rights on to its entries; any other folder passes owner-only
// rights (folders 0700, files 0600). /reset gives an entry what its folder
// passes on; a grant with (OI)/(CI) is passed on to the existing entries
// below the folder at once, as Windows propagates inheritable entries.
//
// Every walk works on folder descriptors and single names and never follows
// or descends a link, because the tree may hold folders users can write.
// A file with more than one hard link is refused, for its owner as for its
// mode: changing it would change the same file wherever its other names are.

#include "common/text.hpp"
#include "platform/safe_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

using platform::safe_fs::Dir;
using platform::safe_fs::Error;
using platform::safe_fs::Kind;

// Windows error codes as exit codes; one that does not fit the host's 8-bit
// exit status (ERROR_NONE_MAPPED, 1332) reads 1, its text says which.
constexpr int kExitInvalidParameter = 87;
constexpr int kExitNoMapping = 1;
constexpr int kExitFailed = 1;
// Who the system and the administrators are here.
constexpr uid_t kSystemUid = 0;

enum class Who { owner, users };

struct Grant {
    Who who = Who::owner;
    unsigned dir_bits = 0;   // rwx triple for folders
    unsigned file_bits = 0;  // rwx triple for files
    bool to_files = false;   // (OI)
    bool to_dirs = false;    // (CI)
    bool full = false;       // F, which alone lets users delete others' entries of a folder
};

struct Options {
    std::string target;
    bool setowner = false;
    bool inheritance_removed = false;
    std::vector<Grant> grants;
    bool reset = false;
    bool recurse = false;
    bool continue_on_error = false;
    bool quiet = false;
};

struct Tally {
    unsigned processed = 0;
    unsigned failed = 0;
    int last_error = 0;
};

[[nodiscard]] std::optional<Who> who_of(std::string_view sid) {
    if (sid == "*S-1-5-18" || sid == "*S-1-5-32-544") return Who::owner;
    if (sid == "*S-1-5-4") return Who::users;
    return std::nullopt;
}

// "SID:PERM" → a grant; nullopt with `bad_sid` set when the SID is unknown.
[[nodiscard]] std::optional<Grant> parse_grant(std::string_view text, bool& bad_sid) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto who = who_of(text.substr(0, colon));
    if (!who) {
        bad_sid = true;
        return std::nullopt;
    }
    Grant grant;
    grant.who = *who;
    std::string_view perm = text.substr(colon + 1);
    std::optional<std::string> right;
    while (!perm.empty()) {
        std::string_view token;
        if (perm.front() == '(') {
            size_t close = perm.find(')');
            if (close == std::string_view::npos) return std::nullopt;
            token = perm.substr(1, close - 1);
            perm.remove_prefix(close + 1);
        } else {
            token = perm;
            perm = {};
        }
        std::string t = corvane_common::text::ascii_lower(token);
        if (t == "oi") {
            grant.to_files = true;
        } else if (t == "ci") {
            grant.to_dirs = true;
        } else if (t == "f" || t == "m" || t == "rx" || t == "r" || t == "w") {
            if (right) return std::nullopt;
            right = t;
        } else {
            return std::nullopt;
        }
    }
    if (!right) return std::nullopt;
    grant.full = *right == "f";
    if (*right == "f" || *right == "m") {
        grant.dir_bits = 07;
        grant.file_bits = 06;
    } else if (*right == "rx" || *right == "r") {
        grant.dir_bits = 05;
        grant.file_bits = 04;
    } else {
        grant.dir_bits = 03;
        grant.file_bits = 02;
    }
    return grant;
}

[[nodiscard]] mode_t grant_mode(const Grant& g, bool is_dir) {
    mode_t bits = is_dir ? g.dir_bits : g.file_bits;
    if (g.who == Who::owner) return bits << 6;
    // Users who may add entries to a folder but not delete its children
    // (no F) remove or rename only their own entries there.
    const mode_t own_entries_only = is_dir && (bits & 02) != 0 && !g.full ? S_ISVTX : 0;
    return (bits << 3) | bits | own_entries_only;
}

// What a folder with mode `parent_mode` passes on to an entry.
[[nodiscard]] mode_t inherited_mode(mode_t parent_mode, bool is_dir) {
    bool users_modify = (parent_mode & S_IWOTH) != 0;
    if (users_modify) return is_dir ? 0777 : 0666;
    return is_dir ? 0700 : 0600;
}

class Run {
public:
    explicit Run(const Options& options) : o_(options) {}

    int execute() {
        std::string target = o_.target;
        // Accept both separators for the wildcard form.
        bool wildcard = target.ends_with("/*") || target.ends_with("\\*");
        std::filesystem::path path(wildcard ? target.substr(0, target.size() - 2) : target);
        if (wildcard) {
            auto dir = Dir::open(path);
            if (!dir) return finish_with_error(target, dir.error());
            auto names = dir->list();
            if (!names) return finish_with_error(target, names.error());
            for (const auto& name : *names) {
                if (!visit(*dir, name, path / name)) break;
            }
        } else {
            std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
            std::string name = path.filename().string();
            if (name.empty() || name == "." || name == "..") {
                // A folder given as "x/" or ".": work on it through itself.
                parent = path.lexically_normal().parent_path();
                name = path.lexically_normal().filename().string();
            }
            auto dir = Dir::open(parent.empty() ? std::filesystem::path(".") : parent);
            if (!dir) return finish_with_error(target, dir.error());
            visit(*dir, name, path);
        }
        return finish();
    }

private:
    // Applies the operation to `name` in `dir` and, with /T, below it.
    // False when the run must stop (an error without /C).
    bool visit(const Dir& dir, const std::string& name, const std::filesystem::path& shown) {
        auto info = dir.stat(name);
        if (!info) return failed(shown, info.error());
        auto parent = dir.stat_self();
        if (!parent) return failed(shown, parent.error());
        if (!apply(dir, name, *info, parent->mode)) return failed_last(shown);
        processed(shown);
        if (!o_.recurse || info->kind != Kind::directory) return true;
        auto sub = dir.open_subdir(name);
        if (!sub) return failed(shown, sub.error());
        auto names = sub->list();
        if (!names) return failed(shown, names.error());
        for (const auto& child : *names) {
            if (!visit(*sub, child, shown / child)) return false;
        }
        return true;
    }

    bool apply(const Dir& dir, const std::string& name, const platform::safe_fs::EntryInfo& info, mode_t parent_mode) {
        if (o_.setowner) {
            if (auto r = dir.chown(name, kSystemUid, kSystemUid); !r) return note(r.error());
        }
        bool changes_mode = o_.reset || o_.inheritance_removed || !o_.grants.empty();
        // A link has no rights of its own here; it is never followed.
        if (!changes_mode || info.kind == Kind::link || info.kind == Kind::other) return true;
        bool is_dir = info.kind == Kind::directory;
        mode_t mode = info.mode & 0777;
        if (o_.reset) mode = inherited_mode(parent_mode, is_dir);
        if (o_.inheritance_removed) mode &= ~mode_t{077};
        for (const auto& g : o_.grants) mode |= grant_mode(g, is_dir);
        if (auto r = dir.chmod(name, mode | (info.mode & 07000)); !r) return note(r.error());
        if (is_dir) return propagate(dir, name);
        return true;
    }

    // Passes the inheritable grants on to everything already below `name`
    // that the system owns. Another user's entry is left alone, and so is
    // what lies below it: its owner bits are that user's rights, not the
    // system's, and the system needs no bits to reach it. Nor does it go
    // into a folder below that every user may write: what is there is its
    // users', however many entries they made.
    bool propagate(const Dir& dir, const std::string& name) {
        bool any = false;
        for (const auto& g : o_.grants) any = any || g.to_files || g.to_dirs;
        if (!any) return true;
        auto sub = dir.open_subdir(name);
        if (!sub) return note(sub.error());
        auto names = sub->list();
        if (!names) return note(names.error());
        for (const auto& child : *names) {
            auto info = sub->stat(child);
            if (!info || info->kind == Kind::link || info->kind == Kind::other || info->uid != kSystemUid) continue;
            bool is_dir = info->kind == Kind::directory;
            mode_t mode = info->mode & 0777;
            for (const auto& g : o_.grants) {
                if ((is_dir && g.to_dirs) || (!is_dir && g.to_files)) mode |= grant_mode(g, is_dir);
            }
            if (auto r = sub->chmod(child, mode | (info->mode & 07000)); !r) note(r.error());
            if (is_dir && (info->mode & S_IWOTH) == 0) propagate(*sub, child);
        }
        return true;
    }

    bool note(const Error& e) {
        last_ = e.code == EMLINK ? Error{EMLINK, "the file has more than one hard link: left alone"} : e;
        return false;
    }

    bool failed_last(const std::filesystem::path& shown) { return failed(shown, last_); }

    bool failed(const std::filesystem::path& shown, const Error& e) {
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), e.text.c_str());
        tally_.failed++;
        tally_.last_error = e.code;
        return o_.continue_on_error;
    }

    void processed(const std::filesystem::path& shown) {
        tally_.processed++;
        if (!o_.quiet) std::printf("processed file: %s\n", shown.c_str());
    }

    int finish_with_error(const std::string& shown, const Error& e) {
        failed(shown, e);
        return finish();
    }

    int finish() {
        std::printf("Successfully processed %u files; Failed processing %u files\n", tally_.processed, tally_.failed);
        if (tally_.failed == 0) return 0;
        // Windows reports the last failure's code: 2 not found, 5 access denied.
        switch (tally_.last_error) {
            case ENOENT: return 2;
            case EACCES:
            case EPERM: return 5;
            default: return kExitFailed;
        }
    }

    const Options& o_;
    Tally tally_;
    Error last_;
};

[[nodiscard]] int usage_error(std::string_view arg) {
    std::fprintf(stderr, "Invalid parameter \"%.*s\"\n", static_cast<int>(arg.size()), arg.data());
    return kExitInvalidParameter;
}

}  // namespace

[[nodiscard]] int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("");
    Options o;
    o.target = std::string(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        std::string a = corvane_common::text::ascii_lower(args[i]);
        if (a == "/setowner") {
            if (++i >= args.size()) return usage_error(args[i - 1]);
            if (!who_of(args[i]) || *who_of(args[i]) != Who::owner) {
                std::fprintf(stderr, "%.*s: No mapping between account names and security IDs was done.\n",
                             static_cast<int>(args[i].size()), args[i].data());
                return kExitNoMapping;
            }
            o.setowner = true;
        } else if (a == "/inheritance:r") {
            o.inheritance_removed = true;
        } else if (a == "/grant" || a == "/grant:r") {
            bool any = false;
            while (i + 1 < args.size() && !args[i + 1].starts_with("/")) {
                bool bad_sid = false;
                auto grant = parse_grant(args[++i], bad_sid);
                if (bad_sid) {
                    std::fprintf(stderr, "%.*s: No mapping between account names and security IDs was done.\n",
                                 static_cast<int>(args[i].size()), args[i].data());
                    return kExitNoMapping;
                }
                if (!grant) return usage_error(args[i]);
                o.grants.push_back(*grant);
                any = true;
            }
            if (!any) return usage_error(args[i]);
        } else if (a == "/reset") {
            o.reset = true;
        } else if (a == "/t") {
            o.recurse = true;
        } else if (a == "/c") {
            o.continue_on_error = true;
        } else if (a == "/q") {
            o.quiet = true;
        } else {
            return usage_error(args[i]);
        }
    }
    return Run(o).execute();
}
