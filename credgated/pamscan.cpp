#include "pamscan.h"

#include "utils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// libpam reads a logical line into a buffer of this size.
constexpr size_t LINE_BUF = 1024;
// Bound a scan's work whatever the files hold (libpam itself follows
// includes without a limit).
constexpr size_t MAX_DEPTH = 64;
constexpr int MAX_FILES = 256;
constexpr off_t MAX_FILE = 1 << 20;
constexpr size_t MAX_ENTRIES = 64;
// A file changed less than this long before a scan may change again with
// the same times: such a verdict is not reused.
constexpr time_t SETTLE_SECONDS = 2;

pamscan_probe probe_of(const std::string &path, const struct stat *st) {
    pamscan_probe p;
    p.path = path;
    if (!st) return p;
    p.exists = true;
    p.type = st->st_mode & S_IFMT;
    p.dev = st->st_dev;
    p.ino = st->st_ino;
    p.size = st->st_size;
    p.mtime = st->st_mtim;
    p.ctime = st->st_ctim;
    return p;
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_probe(const pamscan_probe &a, const pamscan_probe &b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return true;
    return a.type == b.type && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

pamscan_probe probe_path(const std::string &path) {
    struct stat st;
    return probe_of(path, stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

enum class opened { found, missing, failed };

struct scan_state {
    const pamscan_layout &where;
    std::vector<pamscan_probe> probes;
    pamscan_result res;
    std::vector<std::string> stack;  // the includes being read
    int files = 0;
    explicit scan_state(const pamscan_layout &w) : where(w) {}
};

// Reads path whole, recording what it found there. A missing file is not
// an error; a directory reads as an empty file, as libpam reads it; any
// other failure is one. Never waits (a FIFO is refused, not opened for
// reading).
opened read_file(scan_state &s, const std::string &path, std::string &text) {
    text.clear();
    if (++s.files > MAX_FILES) {
        s.res = {PAMSCAN_TOO_DEEP, path, "", 0};
        return opened::failed;
    }
    unique_fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) {
            s.probes.push_back(probe_of(path, nullptr));
            return opened::missing;
        }
        s.probes.push_back(probe_path(path));
        s.res = {PAMSCAN_UNREADABLE, path, "", e};
        return opened::failed;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        s.res = {PAMSCAN_UNREADABLE, path, "", errno};
        return opened::failed;
    }
    s.probes.push_back(probe_of(path, &st));
    if (S_ISDIR(st.st_mode)) return opened::found;
    if (!S_ISREG(st.st_mode) || st.st_size > MAX_FILE) {
        s.res = {PAMSCAN_UNREADABLE, path, "", S_ISREG(st.st_mode) ? EFBIG : EINVAL};
        return opened::failed;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.res = {PAMSCAN_UNREADABLE, path, "", errno};
            return opened::failed;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(MAX_FILE)) {
            s.res = {PAMSCAN_UNREADABLE, path, "", EFBIG};
            return opened::failed;
        }
    }
    return opened::found;
}

// Opens a service's file as libpam does: the first directory of the layout
// that has it.
opened find_service(scan_state &s, const std::string &name, std::string &path, std::string &text) {
    for (const auto &dir : s.where.dirs) {
        path = dir + "/" + name;
        opened o = read_file(s, path, text);
        if (o != opened::missing) return o;
    }
    return opened::missing;
}

// libpam's line reader: fixed-size reads (a longer physical line is read
// in pieces, each a line of its own), blank and comment-only lines skipped
// even inside a continuation, a '#' ending the line, a trailing backslash
// joining the next. Returns false at the end of the text, or when a line
// does not fit or the text ends inside a continuation (libpam stops there).
struct line_reader {
    std::string_view text;
    size_t pos = 0;

    // One fgets(buf, room) worth of text, cut at a NUL as strlen would.
    bool gets(size_t room, std::string_view &chunk) {
        if (pos >= text.size() || room < 2) return false;
        size_t max = std::min(room - 1, text.size() - pos);
        size_t nl = text.substr(pos, max).find('\n');
        size_t len = nl == std::string_view::npos ? max : nl + 1;
        chunk = text.substr(pos, len);
        pos += len;
        chunk = chunk.substr(0, chunk.find('\0'));
        return true;
    }

    bool next(std::string &line) {
        line.clear();
        for (;;) {
            if (line.size() >= LINE_BUF) return false;
            std::string_view chunk;
            if (!gets(LINE_BUF - line.size(), chunk)) return false;
            size_t lead = chunk.find_first_not_of(" \n\t");
            if (lead == std::string_view::npos || chunk[lead] == '#') continue;
            size_t hash = chunk.find('#', lead);
            if (hash != std::string_view::npos) {
                line.append(chunk.substr(0, hash));
                return true;
            }
            size_t last = chunk.find_last_not_of(" \t\n");
            if (chunk[last] == '\\') {
                line.append(chunk.substr(0, last));
                line.push_back(' ');
                continue;
            }
            line.append(chunk);
            return true;
        }
    }
};

// libpam's tokenizer: blanks separate; "[...]" is one token without its
// brackets, up to the first ']', with "\]" standing for ']'.
struct tokenizer {
    std::string_view rest;
    bool next(std::string &tok) {
        tok.clear();
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n')) ++i;
        if (i == rest.size()) {
            rest = {};
            return false;
        }
        if (rest[i] == '[') {
            ++i;
            while (i < rest.size() && rest[i] != ']') {
                if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == ']') ++i;
                tok.push_back(rest[i++]);
            }
            if (i < rest.size()) ++i;  // the ']'
        } else {
            while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\n')
                tok.push_back(rest[i++]);
            if (i < rest.size()) ++i;  // the blank that ended it
        }
        rest = rest.substr(i);
        return true;
    }
};

bool equal_nocase(std::string_view a, const char *b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// True when the module, with its arguments, grants by the caller's uid:
// pam_rootok; pam_wheel with trust (the caller's group); pam_succeed_if
// with use_uid (its conditions then test the caller, not the user).
bool grants_by_uid(const std::string &module, tokenizer args) {
    std::string_view base = module;
    size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base = base.substr(slash + 1);
    if (base.size() > 3 && base.substr(base.size() - 3) == ".so")
        base = base.substr(0, base.size() - 3);
    if (base == "pam_rootok") return true;
    const char *flag = base == "pam_wheel"        ? "trust"
                       : base == "pam_succeed_if" ? "use_uid"
                                                  : nullptr;
    if (!flag) return false;
    std::string a;
    while (args.next(a))
        if (a == flag) return true;
    return false;
}

bool scan_lines(scan_state &s, const std::string &path, const std::string &text,
                const std::string *service, bool *seen);

// Follows an include of name (an absolute path, else a name in the include
// directory); false when the scan has its verdict.
bool scan_include(scan_state &s, const std::string &name, bool *seen) {
    std::string path = !name.empty() && name[0] == '/' ? name : s.where.include_dir + "/" + name;
    // libpam follows a loop until its stack overflows.
    for (const auto &p : s.stack)
        if (p == path) {
            s.res = {PAMSCAN_TOO_DEEP, path, "", 0};
            return false;
        }
    if (s.stack.size() >= MAX_DEPTH) {
        s.res = {PAMSCAN_TOO_DEEP, path, "", 0};
        return false;
    }
    std::string text;
    opened o = read_file(s, path, text);
    if (o == opened::failed) return false;
    if (o == opened::missing) {
        // libpam fails the stack, or the start; refused all the same.
        s.res = {PAMSCAN_UNREADABLE, path, "", ENOENT};
        return false;
    }
    s.stack.push_back(path);
    bool go_on = scan_lines(s, path, text, nullptr, seen);
    s.stack.pop_back();
    return go_on;
}

// Scans the auth lines of one file (only service's lines, when the file
// has a service column). Returns false when the scan has its verdict. Sets
// *seen when a line gave the service an auth module (libpam then leaves
// "other" out of its auth stack).
bool scan_lines(scan_state &s, const std::string &path, const std::string &text,
                const std::string *service, bool *seen) {
    line_reader lines{text};
    std::string line, tok;
    while (lines.next(line)) {
        tokenizer t{line};
        if (service && (!t.next(tok) || !equal_nocase(tok, service->c_str()))) continue;
        if (!t.next(tok)) continue;
        std::string_view type = tok;
        if (!type.empty() && type[0] == '-') type.remove_prefix(1);
        if (equal_nocase(type, "@include")) {
            if (t.next(tok) && !scan_include(s, tok, seen)) return false;
            continue;
        }
        // libpam makes a line of an unknown type a failing auth module.
        if (equal_nocase(type, "account") || equal_nocase(type, "password") ||
            equal_nocase(type, "session"))
            continue;
        bool auth = equal_nocase(type, "auth");
        if (auth && t.next(tok) &&
            (equal_nocase(tok, "include") || equal_nocase(tok, "substack"))) {
            if (t.next(tok) && !scan_include(s, tok, seen)) return false;
            continue;
        }
        *seen = true;
        std::string module;
        if (auth && t.next(module) && grants_by_uid(module, t)) {
            s.res = {PAMSCAN_TRUSTS_UID, path, module, 0};
            return false;
        }
    }
    return true;
}

void scan_service(scan_state &s, const std::string &name) {
    // libpam reads the single file only when no directory is there.
    bool old_conf = !s.where.conf.empty();
    for (const auto &dir : s.where.dirs) {
        pamscan_probe d = probe_path(dir);
        s.probes.push_back(d);
        if (d.exists && d.type == S_IFDIR) old_conf = false;
        if (!old_conf) break;
    }
    const std::string other = "other";
    bool seen = false;
    std::string path, text;
    if (old_conf) {
        // Without the file pam_start fails.
        if (read_file(s, s.where.conf, text) != opened::found) return;
        s.stack = {s.where.conf};
        // "other" stands in for a type the service has no lines of.
        if (scan_lines(s, s.where.conf, text, &name, &seen) && !seen)
            scan_lines(s, s.where.conf, text, &other, &seen);
        return;
    }
    opened o = find_service(s, name, path, text);
    if (o == opened::failed) return;
    s.stack = {path};
    if (o == opened::found && (!scan_lines(s, path, text, nullptr, &seen) || seen)) return;
    // No file of its own (pam_start fails without "other" too), or no auth
    // lines in it.
    if (find_service(s, other, path, text) != opened::found) return;
    s.stack = {path};
    scan_lines(s, path, text, nullptr, &seen);
}

}  // namespace

pamscan_layout pamscan_host_layout() {
    // The wrapper's own test switch, found only when the wrapper is loaded:
    // a stray environment variable alone never moves the scan.
    using enabled_fn = bool (*)();
    auto enabled = reinterpret_cast<enabled_fn>(dlsym(RTLD_DEFAULT, "pam_wrapper_enabled"));
    const char *dir = getenv("PAM_WRAPPER_SERVICE_DIR");
    // Includes are found in /etc/pam.d even then.
    if (enabled && dir && dir[0] && enabled()) return {{dir}, "/etc/pam.d", ""};
    return {{"/etc/pam.d", "/usr/lib/pam.d"}, "/etc/pam.d", "/etc/pam.conf"};
}

std::string pamscan_service_name(std::string_view requested) {
    size_t slash = requested.rfind('/');
    if (slash != std::string_view::npos) requested.remove_prefix(slash + 1);
    std::string name(requested);
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

pamscan_result pamscan_scan(std::string_view service, const pamscan_layout &where) {
    scan_state s(where);
    scan_service(s, pamscan_service_name(service));
    return s.res;
}

const pamscan_result &pamscan_check(pamscan_cache &cache, std::string_view service,
                                    const pamscan_layout &where) {
    std::string name = pamscan_service_name(service);
    ++cache.clock;
    pamscan_entry *slot = nullptr;
    for (auto &e : cache.entries)
        if (e.name == name) slot = &e;
    if (slot && slot->settled) {
        bool same = true;
        for (const auto &p : slot->probes)
            if (!same_probe(p, probe_path(p.path))) {
                same = false;
                break;
            }
        if (same) {
            slot->used = cache.clock;
            return slot->result;
        }
    }
    if (!slot) {
        if (cache.entries.size() < MAX_ENTRIES) {
            slot = &cache.entries.emplace_back();
        } else {
            slot = &cache.entries[0];
            for (auto &e : cache.entries)
                if (e.used < slot->used) slot = &e;
        }
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    scan_state s(where);
    scan_service(s, name);
    ++cache.scans;
    slot->name = name;
    slot->result = s.res;
    slot->probes = std::move(s.probes);
    slot->used = cache.clock;
    slot->settled = true;
    for (const auto &p : slot->probes)
        if (p.exists && p.mtime.tv_sec + SETTLE_SECONDS > now.tv_sec) slot->settled = false;
    return slot->result;
}
