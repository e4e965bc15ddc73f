// Which PAM policy a service name runs, found as libpam finds it, and
// whether its auth stack grants by the caller's uid (pam_rootok, pam_wheel
// with "trust", pam_succeed_if with "use_uid") instead of by the password.
// The daemon is root, so such a stack would grant any password a client
// sends. Verdicts are kept per service and found again whenever a file of
// the chain changes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

enum pamscan_verdict {
    PAMSCAN_CLEAR,       // no module of the auth stack grants by uid
    PAMSCAN_TRUSTS_UID,  // `module` in `file` grants by the caller's uid
    PAMSCAN_UNREADABLE,  // `file` of the chain cannot be read (`err`)
    PAMSCAN_TOO_DEEP,    // includes loop, or nest or fan out beyond a bound
};

// Where libpam looks: each of `dirs` in turn for the service, then each
// again for "other" (when the service has no file, or no auth lines in
// it); `include_dir` for an included name that is not an absolute path;
// `conf` (one file, a service column first) instead only when none of
// `dirs` is there (empty: never).
struct pamscan_layout {
    std::vector<std::string> dirs;
    std::string include_dir;
    std::string conf;
};

struct pamscan_result {
    pamscan_verdict verdict = PAMSCAN_CLEAR;
    std::string file;    // the file with the granting line, or the one that failed
    std::string module;  // the granting line's module, as written
    int err = 0;         // errno, for PAMSCAN_UNREADABLE
};

// The host's layout: /etc/pam.d, /usr/lib/pam.d and /etc/pam.conf,
// includes in /etc/pam.d. Under a PAM wrapper that is loaded and enabled
// (test runs), its service directory alone, as the wrapper hands libpam
// only that one (includes still in /etc/pam.d).
pamscan_layout pamscan_host_layout();

// The name libpam runs for a requested one: its last path component,
// lower-cased byte by byte.
std::string pamscan_service_name(std::string_view requested);

// One scan of the service's auth stack, nothing kept.
pamscan_result pamscan_scan(std::string_view service, const pamscan_layout &where);

// What one file system object looked like when a scan read or missed it.
struct pamscan_probe {
    std::string path;
    bool exists = false;
    mode_t type = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
};

struct pamscan_entry {
    std::string name;  // as libpam runs it
    pamscan_result result;
    std::vector<pamscan_probe> probes;  // every path the scan looked at
    bool settled = false;               // no file was changed in the last seconds
    unsigned long used = 0;
};

// The verdicts of one process, for one layout.
struct pamscan_cache {
    std::vector<pamscan_entry> entries;
    unsigned long clock = 0;
    unsigned long scans = 0;  // scans made, for tests
};

// pamscan_scan through the cache: a verdict is reused while every path its
// scan looked at, found or missing, has the same identity, size and times,
// and no file had been changed shortly before the scan (a change within the
// file system's time granularity would leave them equal). The result lives
// until the next call.
const pamscan_result &pamscan_check(pamscan_cache &cache, std::string_view service,
                                    const pamscan_layout &where);
