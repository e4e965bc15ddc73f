#include "stats.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utils.h"

stats_block *stats_mine = nullptr;
bool stats_mine_shared = false;

namespace {

stats_block *blocks = nullptr;
int block_count = 0;  // the last one is shared by processes that found none free
size_t blocks_len = 0;

pid_t exempt_pid = 0;
bool exempt_gone = false;

struct gauge {
    const char *name, *label, *help;
    long (*value)();
};
constexpr int MAX_GAUGES = 8;
gauge gauges[MAX_GAUGES];
int gauge_count = 0;

// One counter of the outputs: its Prometheus family (without "credgated_")
// and label, and the words of the table.
struct counter_row {
    stats_counter id;
    const char *family;
    const char *label;  // "key=\"value\"" or null
    const char *help;   // the family's, on its first row
    const char *text;   // in the table
};
const counter_row rows[] = {
    {STATS_REQUESTS, "requests_total", nullptr, "Requests answered.", "requests"},
    {STATS_OK, "ok_total", nullptr, "Requests answered OK.", "  ok"},
    {STATS_NO_DENIED, "refused_total", "cause=\"denied\"",
     "Requests answered NO, by cause: the back end's verdict on the password or user (denied), "
     "refused input (input), back end unreachable or timed out (backend), anything else "
     "(internal).",
     "  refused: denied"},
    {STATS_NO_INPUT, "refused_total", "cause=\"input\"", nullptr, "  refused: input"},
    {STATS_NO_BACKEND, "refused_total", "cause=\"backend\"", nullptr, "  refused: backend"},
    {STATS_NO_INTERNAL, "refused_total", "cause=\"internal\"", nullptr, "  refused: internal"},
    {STATS_CACHE_HITS, "cache_hits_total", nullptr, "Requests answered from the credential cache.",
     "cache hits"},
    {STATS_CACHE_MISSES, "cache_misses_total", nullptr,
     "Requests the credential cache sent on to the mechanism.", "cache misses"},
    {STATS_DROP_CLOSED, "dropped_connections_total", "reason=\"closed\"",
     "Connections closed without a reply: the client left before a whole request (closed), a "
     "deadline passed (timeout), a full connection set (full), a retiring process (retiring).",
     "dropped: closed"},
    {STATS_DROP_TIMEOUT, "dropped_connections_total", "reason=\"timeout\"", nullptr,
     "dropped: timeout"},
    {STATS_DROP_FULL, "dropped_connections_total", "reason=\"full\"", nullptr, "dropped: full"},
    {STATS_DROP_RETIRING, "dropped_connections_total", "reason=\"retiring\"", nullptr,
     "dropped: retiring"},
    {STATS_END_RETIRED, "worker_endings_total", "how=\"retired\"",
     "Serving processes that ended: at their request count (retired), by a signal (killed), with "
     "a failure status (failed).",
     "workers ended: retired"},
    {STATS_END_KILLED, "worker_endings_total", "how=\"killed\"", nullptr, "workers ended: killed"},
    {STATS_END_FAILED, "worker_endings_total", "how=\"failed\"", nullptr, "workers ended: failed"},
    {STATS_NEGATIVE_HITS, "negative_hits_total", nullptr,
     "Refusals answered from the negative cache, without the mechanism.", "negative cache hits"},
    {STATS_DELAYED, "delayed_replies_total", nullptr,
     "Refusals answered after a failure delay, held in the serving process.", "delayed replies"},
    {STATS_DEFERRED, "deferred_checks_total", nullptr,
     "Uncached checks that waited for admission: too many of one login, or one uid over its "
     "share.",
     "deferred checks"},
};
static_assert(sizeof rows / sizeof rows[0] == STATS_COUNTERS, "a row for every counter");

inline uint64_t load(const uint64_t &v) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(v)).load(std::memory_order_relaxed);
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        out.append(buf,
                   static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string label_value(const char *s) {
    std::string out;
    for (; *s; ++s) {
        if (*s == '\\' || *s == '"') out += '\\';
        if (*s == '\n') {
            out += "\\n";
            continue;
        }
        out += *s;
    }
    return out;
}

// The smallest bound that holds at least share of the checks ("+Inf" past them).
const char *bound_for(const stats_sum &s, uint64_t total, double share, char *buf, size_t len) {
    uint64_t need = static_cast<uint64_t>(share * static_cast<double>(total) + 0.999999);
    uint64_t seen = 0;
    for (int i = 0; i < STATS_BUCKETS - 1; i++) {
        seen += s.check_bucket[i];
        if (seen >= need) {
            snprintf(buf, len, "%g ms", STATS_BOUNDS[i] * 1000);
            return buf;
        }
    }
    return "over 10 s";
}

}  // namespace

int stats_init(int processes) {
    if (blocks) munmap(blocks, blocks_len);
    // The master, the serving processes, a replacement or two in flight, and
    // the shared block.
    int64_t want = static_cast<int64_t>(processes > 0 ? processes : 1) + 4;
    if (want > INT32_MAX) want = INT32_MAX;
    block_count = static_cast<int>(want);
    blocks_len = static_cast<size_t>(block_count) * sizeof(stats_block);
    void *p = mmap(nullptr, blocks_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        blocks = nullptr;
        stats_mine = nullptr;
        logger(LOG_ERR, "stats_init", "could not map the counters");
        logger(LOG_ERR, "stats_init", "mmap: %s", strerror(err));
        return -1;
    }
    blocks = static_cast<stats_block *>(p);
    blocks[0].owner = -1;
    stats_mine = &blocks[0];
    stats_mine_shared = false;
    exempt_pid = 0;
    exempt_gone = false;
    return 0;
}

void stats_claim_block() {
    if (!blocks) return;
    int32_t me = static_cast<int32_t>(getpid());
    for (int i = 1; i < block_count - 1; i++) {
        int32_t free_owner = 0;
        if (std::atomic_ref<int32_t>(blocks[i].owner)
                .compare_exchange_strong(free_owner, me, std::memory_order_acq_rel)) {
            stats_mine = &blocks[i];
            stats_mine_shared = false;
            return;
        }
    }
    stats_mine = &blocks[block_count - 1];
    stats_mine_shared = true;
}

void stats_child_ended(pid_t pid, int status, bool retired) {
    if (!blocks) return;
    for (int i = 1; i < block_count - 1; i++) {
        std::atomic_ref<int32_t> owner(blocks[i].owner);
        if (owner.load(std::memory_order_relaxed) == static_cast<int32_t>(pid)) {
            owner.store(0, std::memory_order_release);
            break;
        }
    }
    if (pid == exempt_pid) {
        exempt_pid = 0;
        exempt_gone = true;
        return;
    }
    // A clean end (a per-connection child's, or a worker's SIGTERM) is no news.
    if (retired)
        stats_add(STATS_END_RETIRED);
    else if (WIFSIGNALED(status))
        stats_add(STATS_END_KILLED);
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        stats_add(STATS_END_FAILED);
}

void stats_exempt_child(pid_t pid) {
    exempt_pid = pid;
    exempt_gone = false;
}

bool stats_exempt_ended() {
    bool gone = exempt_gone;
    exempt_gone = false;
    return gone;
}

stats_counter stats_refusal(auth_cause c) {
    switch (c) {
        case CAUSE_DENIED:
            return STATS_NO_DENIED;
        case CAUSE_INPUT:
            return STATS_NO_INPUT;
        case CAUSE_BACKEND:
            return STATS_NO_BACKEND;
        default:
            return STATS_NO_INTERNAL;
    }
}

int64_t stats_clock_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void stats_note_check(int64_t ns) {
    stats_block *b = stats_mine;
    if (!b) return;
    if (ns < 0) ns = 0;
    double secs = static_cast<double>(ns) / 1e9;
    int i = 0;
    while (i < STATS_BUCKETS - 1 && secs > STATS_BOUNDS[i]) i++;
    stats_bump(&b->check_bucket[i], 1);
    stats_bump(&b->check_ns, static_cast<uint64_t>(ns));
}

void stats_read(stats_sum *out) {
    *out = stats_sum{};
    for (int i = 0; i < block_count; i++) {
        const stats_block &b = blocks[i];
        for (int c = 0; c < STATS_ROOM; c++) out->count[c] += load(b.count[c]);
        for (int k = 0; k < STATS_BUCKETS; k++) out->check_bucket[k] += load(b.check_bucket[k]);
        out->check_ns += load(b.check_ns);
    }
}

void stats_add_gauge(const char *name, const char *label, const char *help, long (*value)()) {
    for (int i = 0; i < gauge_count; i++)
        if (strcmp(gauges[i].name, name) == 0) {
            gauges[i] = {name, label, help, value};
            return;
        }
    if (gauge_count < MAX_GAUGES) gauges[gauge_count++] = {name, label, help, value};
}

std::string stats_format_table(const stats_sum &s, const char *mech) {
    std::string out;
    appendf(out, "%-28s %s\n", "mechanism", mech);
    for (const counter_row &r : rows) appendf(out, "%-28s %12" PRIu64 "\n", r.text, s.count[r.id]);
    for (int i = 0; i < gauge_count; i++)
        appendf(out, "%-28s %12ld\n", gauges[i].label, gauges[i].value());
    uint64_t checks = 0;
    for (uint64_t n : s.check_bucket) checks += n;
    appendf(out, "%-28s %12" PRIu64 "\n", "mechanism checks", checks);
    if (checks > 0) {
        char b50[32], b90[32], b99[32];
        appendf(out, "%-28s %12.3f ms\n", "  mean",
                static_cast<double>(s.check_ns) / 1e6 / static_cast<double>(checks));
        appendf(out, "%-28s %15s\n", "  50% within", bound_for(s, checks, 0.50, b50, sizeof b50));
        appendf(out, "%-28s %15s\n", "  90% within", bound_for(s, checks, 0.90, b90, sizeof b90));
        appendf(out, "%-28s %15s\n", "  99% within", bound_for(s, checks, 0.99, b99, sizeof b99));
    }
    return out;
}

std::string stats_format_prometheus(const stats_sum &s, const char *mech) {
    std::string out;
    const std::string m = label_value(mech);
    for (const counter_row &r : rows) {
        if (r.help) {
            appendf(out, "# HELP credgated_%s %s\n", r.family, r.help);
            appendf(out, "# TYPE credgated_%s counter\n", r.family);
        }
        if (r.label)
            appendf(out, "credgated_%s{mech=\"%s\",%s} %" PRIu64 "\n", r.family, m.c_str(), r.label,
                    s.count[r.id]);
        else
            appendf(out, "credgated_%s{mech=\"%s\"} %" PRIu64 "\n", r.family, m.c_str(),
                    s.count[r.id]);
    }
    for (int i = 0; i < gauge_count; i++) {
        appendf(out, "# HELP credgated_%s %s\n", gauges[i].name, gauges[i].help);
        appendf(out, "# TYPE credgated_%s gauge\n", gauges[i].name);
        appendf(out, "credgated_%s{mech=\"%s\"} %ld\n", gauges[i].name, m.c_str(),
                gauges[i].value());
    }
    const char *h = "credgated_check_duration_seconds";
    appendf(out, "# HELP %s Duration of the mechanism's checks (cache hits excluded).\n", h);
    appendf(out, "# TYPE %s histogram\n", h);
    uint64_t cum = 0;
    for (int i = 0; i < STATS_BUCKETS; i++) {
        cum += s.check_bucket[i];
        if (i < STATS_BUCKETS - 1)
            appendf(out, "%s_bucket{mech=\"%s\",le=\"%g\"} %" PRIu64 "\n", h, m.c_str(),
                    STATS_BOUNDS[i], cum);
        else
            appendf(out, "%s_bucket{mech=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", h, m.c_str(), cum);
    }
    appendf(out, "%s_sum{mech=\"%s\"} %.9f\n", h, m.c_str(), static_cast<double>(s.check_ns) / 1e9);
    appendf(out, "%s_count{mech=\"%s\"} %" PRIu64 "\n", h, m.c_str(), cum);
    return out;
}
