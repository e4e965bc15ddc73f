#include "kdc_transport.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <profile.h>
#include <resolv.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "utils.h"

#ifndef CREDGATED_KRB5_LOCATE_DIR
#define CREDGATED_KRB5_LOCATE_DIR "/usr/lib/x86_64-linux-gnu/krb5/plugins/libkrb5"
#endif

bool kdc_addr::operator==(const kdc_addr &o) const {
    return len == o.len && !memcmp(&ss, &o.ss, len);
}

namespace {

constexpr char DEFAULT_KDC_PORT[] = "88";
constexpr int DEFAULT_UDP_LIMIT = 1465;  // the library's own default
constexpr int HARD_UDP_LIMIT = 32700;
constexpr size_t MAX_KDC_REPLY = 1 << 20;
constexpr int MAX_EXCHANGES = 32;  // steps of one ticket request
constexpr size_t MAX_REALMS = 16;  // realms come from logins: the list is bounded
constexpr auto PROFILE_REFRESH = std::chrono::minutes(5);  // host names resolved again
constexpr auto MAX_DNS_KEEP = std::chrono::hours(1);
// At least this long, so one login does not ask again for records of time
// to live 0 at each of its steps.
constexpr auto MIN_DNS_KEEP = std::chrono::seconds(10);
constexpr auto NEXT_SERVER = std::chrono::seconds(1);

using std::chrono::milliseconds;

struct k5_profile {
    profile_t p = nullptr;
    k5_profile() = default;
    k5_profile(const k5_profile &) = delete;
    k5_profile &operator=(const k5_profile &) = delete;
    ~k5_profile() {
        if (p) profile_release(p);
    }
};

struct profile_list {
    char **values = nullptr;
    profile_list() = default;
    profile_list(const profile_list &) = delete;
    profile_list &operator=(const profile_list &) = delete;
    ~profile_list() {
        if (values) profile_free_list(values);
    }
};

enum proto : unsigned char { PROTO_ANY, PROTO_UDP, PROTO_TCP };

struct kdc_server {
    kdc_addr addr;
    proto via;
};

// The KDCs of one realm as this process found them.
struct realm_kdcs {
    std::string realm;
    std::string signature;  // the profile settings they were found from
    bool from_dns = false;
    bool library = false;  // reached only through the library's sending
    int udp_limit = DEFAULT_UDP_LIMIT;
    std::vector<kdc_server> kdcs;
    bool primaries_known = false;
    std::vector<kdc_server> primaries;
    kdc_clock::time_point expires;
};

std::vector<realm_kdcs> realms;  // most recently built last
std::set<std::string> logged_skips;
bool fallback_logged = false;

// The KDC that answered last in this process: asked first next time, so a
// stalled KDC early in the list costs its second once, not on every request.
kdc_addr last_answer{};

std::string esc(std::string_view s) {
    char buf[ESC_BUF_LEN];
    return escape_ctl(s, buf, sizeof buf);
}

// Logs once per process that something about realm is skipped.
void log_skip_once(const std::string &realm, const std::string &what, const char *why) {
    if (logged_skips.size() > 256) return;
    if (!logged_skips.insert(realm + '\n' + what).second) return;
    syslog(LOG_ERR, "auth_krb5: KDC \"%s\" of %s skipped: %s", esc(what).c_str(),
           esc(realm).c_str(), why);
}

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address.
bool split_host_port(std::string_view v, std::string &host, std::string &port) {
    port = DEFAULT_KDC_PORT;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos) return false;
        host = v.substr(1, close - 1);
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':') return false;
            port = v.substr(close + 2);
        }
    } else if (std::count(v.begin(), v.end(), ':') == 1) {
        size_t colon = v.find(':');
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
    } else {
        host = v;
    }
    return !host.empty() && !port.empty() &&
           port.find_first_not_of("0123456789") == std::string::npos;
}

bool is_https(std::string_view v) {
    return v.size() > 8 && strncasecmp(v.data(), "https://", 8) == 0;
}

// Resolves host and port (getaddrinfo: the system resolver's own waits) into
// out, each address once, reached by via.
void add_addresses(const std::string &realm, const std::string &host, const std::string &port,
                   proto via, std::vector<kdc_server> &out) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        log_skip_once(realm, host,
                      (std::string("the name does not resolve: ") + gai_strerror(rc)).c_str());
        return;
    }
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        kdc_server k{};
        memcpy(&k.addr.ss, a->ai_addr, a->ai_addrlen);
        k.addr.len = a->ai_addrlen;
        k.via = via;
        bool seen = std::any_of(out.begin(), out.end(), [&](const kdc_server &s) {
            return s.addr == k.addr && s.via == k.via;
        });
        if (!seen) out.push_back(k);
    }
    freeaddrinfo(res);
}

// The values of [realms] REALM NAME, the first of names that has any.
std::vector<std::string> realm_values(profile_t prof, const std::string &realm,
                                      std::initializer_list<const char *> names) {
    std::vector<std::string> out;
    for (const char *n : names) {
        const char *path[] = {"realms", realm.c_str(), n, nullptr};
        profile_list l;
        if (profile_get_values(prof, path, &l.values) != 0) continue;
        for (char **v = l.values; *v; ++v) out.emplace_back(*v);
        if (!out.empty()) break;
    }
    return out;
}

// A locator plug-in: configured in [plugins], or a module in the library's
// own plug-in directory (where sssd installs its own).
bool locator_plugin(profile_t prof) {
    const char *path[] = {"plugins", "locate", "module", nullptr};
    profile_list l;
    if (profile_get_values(prof, path, &l.values) == 0 && l.values && l.values[0]) return true;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(CREDGATED_KRB5_LOCATE_DIR), closedir);
    if (!d) return false;
    while (struct dirent *e = readdir(d.get())) {
        size_t n = strlen(e->d_name);
        if (n > 3 && strcmp(e->d_name + n - 3, ".so") == 0) return true;
    }
    return false;
}

// --- One engine for both protocols: requests to a list of servers, a new
// server every second while the earlier may still answer (at once when none
// may), UDP sent again at growing gaps, TCP framed by a length prefix; every
// wait ends at the deadline.

enum judgement {
    TAKE,     // the answer
    SKIP,     // not an answer (UDP: keep waiting on that socket)
    DROP,     // that server is done
    TRY_TCP,  // truncated: ask that server again over TCP, at once
};

struct target {
    kdc_addr addr;
    bool tcp;
};

struct attempt {
    size_t target = 0;
    bool tcp = false;
    unique_fd fd;
    bool connecting = false;
    size_t sent = 0;                // TCP: bytes of the framed request written
    std::vector<unsigned char> in;  // TCP: the framed reply so far
    kdc_clock::time_point resend_at{};
    milliseconds resend_gap{1000};
    bool failed = false;
};

struct exchange {
    std::vector<target> targets;  // in the order they are asked
    const unsigned char *req = nullptr;
    size_t req_len = 0;
    size_t frame_bytes = 4;  // TCP length prefix: 4 for Kerberos, 2 for DNS
    size_t max_reply = MAX_KDC_REPLY;
    std::function<judgement(size_t target, const std::vector<unsigned char> &reply)> judge;
};

void start_attempt(const exchange &x, attempt &a) {
    const kdc_addr &addr = x.targets[a.target].addr;
    a.fd.reset(socket(addr.ss.ss_family,
                      (a.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A connected UDP socket takes datagrams from that address only.
    if (!a.fd || (connect(a.fd.fd, reinterpret_cast<const sockaddr *>(&addr.ss), addr.len) != 0 &&
                  errno != EINPROGRESS)) {
        a.failed = true;
        return;
    }
    if (a.tcp) {
        a.connecting = true;
        return;
    }
    if (send(a.fd.fd, x.req, x.req_len, MSG_NOSIGNAL) < 0) a.failed = true;
    a.resend_at = kdc_clock::now() + a.resend_gap;
}

// Handles readiness of one attempt; true when reply holds a whole message.
bool progress(const exchange &x, const std::vector<unsigned char> &framed, attempt &a,
              std::vector<unsigned char> &reply) {
    if (!a.tcp) {
        reply.resize(65536);
        ssize_t n = recv(a.fd.fd, reply.data(), reply.size(), 0);
        if (n > 0) {
            reply.resize(static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) a.failed = true;  // refused
        return false;
    }
    if (a.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(a.fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            a.failed = true;
            return false;
        }
        a.connecting = false;
    }
    if (a.sent < framed.size()) {
        ssize_t n = send(a.fd.fd, framed.data() + a.sent, framed.size() - a.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) a.failed = true;
        if (n > 0) a.sent += static_cast<size_t>(n);
        return false;
    }
    unsigned char buf[8192];
    ssize_t n = recv(a.fd.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        a.failed = true;
        return false;
    }
    if (n < 0) return false;
    a.in.insert(a.in.end(), buf, buf + n);
    if (a.in.size() < x.frame_bytes) return false;
    size_t want = 0;
    for (size_t i = 0; i < x.frame_bytes; ++i) want = (want << 8) | a.in[i];
    if (want > x.max_reply || a.in.size() > x.frame_bytes + want) {
        a.failed = true;
        return false;
    }
    if (a.in.size() < x.frame_bytes + want) return false;
    reply.assign(a.in.begin() + static_cast<long>(x.frame_bytes), a.in.end());
    a.failed = true;  // one message per connection
    return true;
}

// Runs x until an answer is taken (its target's index), every attempt is
// done (-1), or the deadline passes (-2).
int run_exchange(const exchange &x, kdc_clock::time_point deadline,
                 std::vector<unsigned char> &reply) {
    std::vector<unsigned char> framed(x.frame_bytes + x.req_len);
    for (size_t i = 0; i < x.frame_bytes; ++i)
        framed[i] = static_cast<unsigned char>(x.req_len >> (8 * (x.frame_bytes - 1 - i)));
    memcpy(framed.data() + x.frame_bytes, x.req, x.req_len);

    std::vector<attempt> tries;
    size_t next = 0;  // the next target to start
    kdc_clock::time_point next_start = kdc_clock::now();
    std::vector<struct pollfd> pfds;
    std::vector<size_t> which;
    for (;;) {
        kdc_clock::time_point now = kdc_clock::now();
        if (now >= deadline) return -2;
        bool active =
            std::any_of(tries.begin(), tries.end(), [](const attempt &a) { return !a.failed; });
        if (next < x.targets.size() && (now >= next_start || !active)) {
            attempt a;
            a.target = next;
            a.tcp = x.targets[next].tcp;
            ++next;
            start_attempt(x, a);
            tries.push_back(std::move(a));
            next_start = now + NEXT_SERVER;
            continue;
        }
        if (!active) return -1;
        kdc_clock::time_point wake = deadline;
        if (next < x.targets.size()) wake = std::min(wake, next_start);
        pfds.clear();
        which.clear();
        for (size_t i = 0; i < tries.size(); ++i) {
            attempt &a = tries[i];
            if (a.failed) continue;
            if (!a.tcp && now >= a.resend_at) {
                send(a.fd.fd, x.req, x.req_len, MSG_NOSIGNAL);
                a.resend_gap *= 2;
                a.resend_at = now + a.resend_gap;
            }
            if (!a.tcp) wake = std::min(wake, a.resend_at);
            short ev = a.tcp && (a.connecting || a.sent < framed.size()) ? POLLOUT : POLLIN;
            pfds.push_back({a.fd.fd, ev, 0});
            which.push_back(i);
        }
        int r = poll(pfds.data(), pfds.size(), ms_until(wake));
        if (r < 0 && errno != EINTR) return -1;
        for (size_t k = 0; r > 0 && k < pfds.size(); ++k) {
            if (pfds[k].revents == 0) continue;
            attempt &a = tries[which[k]];
            if (!progress(x, framed, a, reply)) continue;
            switch (x.judge(a.target, reply)) {
                case TAKE:
                    return static_cast<int>(a.target);
                case SKIP:
                    if (a.tcp) a.failed = true;
                    break;
                case DROP:
                    a.failed = true;
                    break;
                case TRY_TCP: {
                    a.failed = true;
                    attempt t;
                    t.target = a.target;
                    t.tcp = true;
                    start_attempt(x, t);
                    tries.push_back(std::move(t));  // a is not used after this
                    break;
                }
            }
        }
    }
}

// --- DNS: queries built with res_nmkquery, sent by the engine, parsed with
// ns_initparse, so the request's deadline bounds them (res_nquery waits in
// whole seconds of its own).

struct resolver {
    struct __res_state st;
    bool ready = false;
    struct timespec conf_mtime {};
};
resolver dns;

// The nameservers of resolv.conf, read again when it changes.
std::vector<kdc_addr> nameservers() {
    struct stat sb {};
    bool have = stat(_PATH_RESCONF, &sb) == 0;
    bool changed = have && (sb.st_mtim.tv_sec != dns.conf_mtime.tv_sec ||
                            sb.st_mtim.tv_nsec != dns.conf_mtime.tv_nsec);
    if (!dns.ready || changed) {
        if (dns.ready) res_nclose(&dns.st);
        memset(&dns.st, 0, sizeof dns.st);
        dns.ready = res_ninit(&dns.st) == 0;
        if (have) dns.conf_mtime = sb.st_mtim;
    }
    std::vector<kdc_addr> out;
    if (!dns.ready) return out;
    for (int i = 0; i < dns.st.nscount && i < MAXNS; ++i) {
        kdc_addr a{};
        if (dns.st.nsaddr_list[i].sin_family == AF_INET) {
            memcpy(&a.ss, &dns.st.nsaddr_list[i], sizeof(sockaddr_in));
            a.len = sizeof(sockaddr_in);
        } else if (dns.st._u._ext.nsaddrs[i] &&
                   dns.st._u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
            memcpy(&a.ss, dns.st._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
            a.len = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        out.push_back(a);
    }
    return out;
}

// A realm usable as a DNS name: letters, digits, "-", "_" and dots between
// labels of 1 to 63 bytes. Anything else is never put into a query.
bool dns_name_ok(const std::string &realm) {
    if (realm.empty() || realm.size() > 240) return false;
    size_t label = 0;
    for (size_t i = 0; i < realm.size(); ++i) {
        char c = realm[i];
        if (c == '.') {
            if (label == 0 && i + 1 != realm.size()) return false;
            label = 0;
            continue;
        }
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    return true;
}

using dns_record = kdc_dns_record;

// The records of type for name (absolute), before deadline. Empty for none:
// NXDOMAIN, no data, every nameserver failing, refusing or answering
// SERVFAIL, or the deadline (timed_out then set).
std::vector<dns_record> dns_lookup(const std::string &name, int type,
                                   kdc_clock::time_point deadline, bool &timed_out) {
    std::vector<dns_record> out;
    if (timed_out) return out;  // nothing more is asked once time is up
    std::vector<kdc_addr> servers = nameservers();
    if (servers.empty()) return out;
    unsigned char query[NS_PACKETSZ];
    int qlen = res_nmkquery(&dns.st, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr,
                            query, sizeof query);
    if (qlen <= NS_HFIXEDSZ) return out;
    int qname_len = dn_skipname(query + NS_HFIXEDSZ, query + qlen);
    if (qname_len < 0) return out;
    const size_t question = static_cast<size_t>(qname_len) + 4;

    exchange x;
    for (const auto &s : servers) x.targets.push_back({s, false});
    x.req = query;
    x.req_len = static_cast<size_t>(qlen);
    x.frame_bytes = 2;
    x.max_reply = 65535;
    x.judge = [&](size_t, const std::vector<unsigned char> &r) {
        if (r.size() < NS_HFIXEDSZ + question || r[0] != query[0] || r[1] != query[1] ||
            !(r[2] & 0x80))
            return SKIP;  // not the answer to this query
        for (size_t i = 0; i < question; ++i)
            if (tolower(r[NS_HFIXEDSZ + i]) != tolower(query[NS_HFIXEDSZ + i])) return SKIP;
        if (r[2] & 0x02) return TRY_TCP;  // truncated
        int rcode = r[3] & 0x0f;
        if (rcode == ns_r_noerror || rcode == ns_r_nxdomain) return TAKE;
        return DROP;  // SERVFAIL, REFUSED...: another nameserver may know
    };
    std::vector<unsigned char> reply;
    int got = run_exchange(x, deadline, reply);
    if (got == -2) {
        timed_out = true;
        syslog(LOG_ERR, "auth_krb5: no answer from DNS for %s within the deadline",
               esc(name).c_str());
    }
    if (got < 0) return out;

    return kdc_dns_records(reply.data(), reply.size(), type);
}

std::string absolute(const std::string &name) {
    return !name.empty() && name.back() == '.' ? name : name + ".";
}

struct found {
    std::vector<kdc_server> kdcs;
    bool https = false;  // an HTTPS proxy was named (and nothing else reachable)
    uint32_t ttl = UINT32_MAX;
};

// SRV records of prefix ("_kerberos" or "_kerberos-master") for realm, UDP
// then TCP. A target "." says the service is not offered there.
void from_srv(const std::string &prefix, const std::string &realm, kdc_clock::time_point deadline,
              bool &timed_out, found &f) {
    for (const char *proto_label : {"._udp.", "._tcp."}) {
        bool tcp = proto_label[2] == 't';
        for (const auto &r :
             dns_lookup(prefix + proto_label + absolute(realm), ns_t_srv, deadline, timed_out)) {
            f.ttl = std::min(f.ttl, r.ttl);
            if (r.target.empty()) continue;
            add_addresses(realm, absolute(r.target), std::to_string(r.port),
                          tcp ? PROTO_TCP : PROTO_UDP, f.kdcs);
        }
    }
}

// URI records of realm; with primary only those with the "m" flag.
void from_uri(const std::string &realm, bool primary, kdc_clock::time_point deadline,
              bool &timed_out, found &f) {
    for (const auto &r :
         dns_lookup("_kerberos." + absolute(realm), ns_t_uri, deadline, timed_out)) {
        kdc_uri u;
        if (!kdc_parse_uri(r.target, u)) {
            log_skip_once(realm, r.target, "not a KDC URI");
            continue;
        }
        if (primary && !u.primary) continue;
        f.ttl = std::min(f.ttl, r.ttl);
        if (u.https) {
            f.https = true;
            continue;
        }
        add_addresses(realm, u.host, u.port, u.tcp ? PROTO_TCP : PROTO_UDP, f.kdcs);
    }
}

// The settings of the profile that decide where realm's KDCs are.
struct realm_profile {
    std::string signature;
    std::vector<std::string> kdc, primary;
    bool dns = true, uri = true, plugin = false;
    int udp_limit = DEFAULT_UDP_LIMIT;
};

bool read_profile(krb5_context ctx, const std::string &realm, realm_profile &rp) {
    k5_profile prof;
    if (krb5_get_profile(ctx, &prof.p) != 0) return false;
    profile_get_integer(prof.p, "libdefaults", "udp_preference_limit", nullptr, DEFAULT_UDP_LIMIT,
                        &rp.udp_limit);
    rp.udp_limit = std::min(rp.udp_limit, HARD_UDP_LIMIT);
    int fallback = 1, dns = 1, uri = 1;
    profile_get_boolean(prof.p, "libdefaults", "dns_fallback", nullptr, 1, &fallback);
    profile_get_boolean(prof.p, "libdefaults", "dns_lookup_kdc", nullptr, fallback, &dns);
    profile_get_boolean(prof.p, "libdefaults", "dns_uri_lookup", nullptr, 1, &uri);
    rp.dns = dns != 0;
    rp.uri = uri != 0;
    rp.kdc = realm_values(prof.p, realm, {"kdc"});
    rp.primary = realm_values(prof.p, realm, {"primary_kdc", "master_kdc"});
    rp.plugin = locator_plugin(prof.p);
    rp.signature = std::to_string(rp.udp_limit) + (rp.dns ? "D" : "-") + (rp.uri ? "U" : "-") +
                   (rp.plugin ? "P" : "-");
    for (const auto *l : {&rp.kdc, &rp.primary}) {
        rp.signature += '\n';
        for (const auto &v : *l) rp.signature += v + '\n';
    }
    return true;
}

// KDCs from the profile's values; HTTPS proxies noted, other forms skipped.
void from_profile(const std::string &realm, const std::vector<std::string> &values, found &f) {
    for (const auto &v : values) {
        if (is_https(v)) {
            f.https = true;
            continue;
        }
        std::string host, port;
        if (v.find("://") != std::string::npos || !split_host_port(v, host, port)) {
            log_skip_once(realm, v, "not host[:port]");
            continue;
        }
        add_addresses(realm, host, port, PROTO_ANY, f.kdcs);
    }
}

void log_fallback(const std::string &realm, const char *why) {
    if (fallback_logged) return;
    fallback_logged = true;
    syslog(LOG_WARNING,
           "auth_krb5: realm %s is reached through the Kerberos library's own sending (%s): its "
           "waits are the library's, not krb5_timeout",
           esc(realm).c_str(), why);
}

// The KDCs of realm for this process: kept while the profile's settings stay
// the same, until the DNS answers' time to live or the refresh of host names.
realm_kdcs *realm_entry(krb5_context ctx, const krb5_data &realm, kdc_route &route,
                        kdc_clock::time_point deadline) {
    std::string name(realm.data, realm.length);
    realm_profile rp;
    if (!read_profile(ctx, name, rp)) return nullptr;
    kdc_clock::time_point now = kdc_clock::now();
    auto it = std::find_if(realms.begin(), realms.end(),
                           [&](const realm_kdcs &r) { return r.realm == name; });
    if (it != realms.end()) {
        if (it->signature == rp.signature && now < it->expires) return &*it;
        realms.erase(it);
    }
    realm_kdcs r;
    r.realm = name;
    r.signature = rp.signature;
    r.udp_limit = rp.udp_limit;
    r.expires = now + PROFILE_REFRESH;
    if (rp.plugin) {
        r.library = true;
        log_fallback(name, "a KDC-locator plug-in is installed");
    } else if (!rp.kdc.empty()) {
        found f;
        from_profile(name, rp.kdc, f);
        r.kdcs = std::move(f.kdcs);
        if (r.kdcs.empty() && f.https) {
            r.library = true;
            log_fallback(name, "its only KDC is an HTTPS proxy");
        } else if (f.https) {
            log_skip_once(name, "https://...", "HTTPS proxies are asked only when nothing else is");
        }
        found p;
        from_profile(name, rp.primary, p);
        r.primaries = std::move(p.kdcs);
        r.primaries_known = true;
    } else if (rp.dns && dns_name_ok(name)) {
        if (route.dns_empty) return nullptr;  // asked already for this request
        r.from_dns = true;
        found f;
        if (rp.uri) from_uri(name, false, deadline, route.timed_out, f);
        if (f.kdcs.empty() && !f.https) from_srv("_kerberos", name, deadline, route.timed_out, f);
        r.kdcs = std::move(f.kdcs);
        if (r.kdcs.empty() && f.https) {
            r.library = true;
            log_fallback(name, "its only KDC is an HTTPS proxy");
        }
        if (r.kdcs.empty() && !r.library) {
            route.dns_empty = true;  // asked again by the next request, not by this one
            return nullptr;
        }
        r.expires = now + std::clamp<kdc_clock::duration>(std::chrono::seconds(f.ttl), MIN_DNS_KEEP,
                                                          MAX_DNS_KEEP);
    }
    if (realms.size() >= MAX_REALMS) realms.erase(realms.begin());
    realms.push_back(std::move(r));
    return &realms.back();
}

// The realm's primaries, looked up in DNS the first time they are needed.
const std::vector<kdc_server> &primaries_of(realm_kdcs &r, kdc_route &route,
                                            kdc_clock::time_point deadline) {
    if (!r.primaries_known && r.from_dns) {
        found f;
        from_uri(r.realm, true, deadline, route.timed_out, f);
        if (f.kdcs.empty() && !route.timed_out)
            from_srv("_kerberos-master", r.realm, deadline, route.timed_out, f);
        r.primaries = std::move(f.kdcs);
        r.primaries_known = !route.timed_out;
    }
    return r.primaries;
}

// Whether reply is a KRB-ERROR "service unavailable": a KDC that cannot serve
// the request (a replica without its database, say); the next is asked.
bool svc_unavailable(krb5_context ctx, const std::vector<unsigned char> &reply) {
    if (reply.empty() || reply[0] != 0x7e) return false;
    krb5_data d{};
    d.data = const_cast<char *>(reinterpret_cast<const char *>(reply.data()));
    d.length = static_cast<unsigned int>(reply.size());
    krb5_error *err = nullptr;
    if (krb5_rd_error(ctx, &d, &err) != 0) return false;
    // The message holds the protocol's number, the library's code less its base.
    bool unavailable = err->error == KRB5KDC_ERR_SVC_UNAVAILABLE - ERROR_TABLE_BASE_krb5;
    krb5_free_error(ctx, err);
    return unavailable;
}

// Sends one request to the KDCs of realm and takes the first answer that fits
// it, as the library would: UDP first for a request within
// udp_preference_limit (TCP after it), TCP first otherwise; a "service
// unavailable" answer counts as no answer. 0 with reply filled;
// KRB5_REALM_UNKNOWN when no KDC is known; KRB5_KDC_UNREACH when every KDC
// failed or time ran out. When each KDC that answered was unavailable, that
// answer is the reply.
krb5_error_code kdc_send(krb5_context ctx, const krb5_data &realm, const krb5_data &req,
                         kdc_route &route, kdc_clock::time_point deadline,
                         std::vector<unsigned char> &reply) {
    realm_kdcs *r = realm_entry(ctx, realm, route, deadline);
    if (r && r->library) return KRB5_REALM_UNKNOWN;  // another realm's referral
    std::vector<kdc_server> servers;
    if (r) servers = route.primary ? primaries_of(*r, route, deadline) : r->kdcs;
    if (servers.empty()) {
        if (!route.primary && !route.timed_out)
            syslog(LOG_ERR, "auth_krb5: no KDC address for realm %s in the Kerberos profile%s",
                   esc(std::string_view(realm.data, realm.length)).c_str(), r ? "" : " or in DNS");
        return route.timed_out ? KRB5_KDC_UNREACH : KRB5_REALM_UNKNOWN;
    }
    // The primary is asked only after another KDC's refusal: it does not
    // become the one asked first.
    auto known = std::find_if(servers.begin(), servers.end(),
                              [](const kdc_server &s) { return s.addr == last_answer; });
    if (!route.primary && known != servers.end()) std::rotate(servers.begin(), known, known + 1);
    bool udp_first = !route.tcp_only && req.length <= static_cast<unsigned>(r->udp_limit);
    exchange x;
    for (int pass = 0; pass < 2; ++pass) {
        bool tcp = udp_first ? pass == 1 : pass == 0;
        if (!tcp && route.tcp_only) continue;
        for (const auto &s : servers)
            if (s.via == PROTO_ANY || (s.via == PROTO_TCP) == tcp)
                x.targets.push_back({s.addr, tcp});
    }
    x.req = reinterpret_cast<const unsigned char *>(req.data);
    x.req_len = req.length;
    std::vector<unsigned char> unavailable;  // the last "service unavailable" answer
    x.judge = [&](size_t, const std::vector<unsigned char> &rep) {
        if (!kdc_reply_fits(ctx, req, rep.data(), rep.size())) return SKIP;
        if (svc_unavailable(ctx, rep)) {
            unavailable = rep;
            return DROP;
        }
        return TAKE;
    };
    int got = run_exchange(x, deadline, reply);
    if (got == -2) {
        route.timed_out = true;
        return KRB5_KDC_UNREACH;
    }
    if (got < 0) {
        if (unavailable.empty()) return KRB5_KDC_UNREACH;
        reply = std::move(unavailable);
        return 0;
    }
    route.answered = x.targets[static_cast<size_t>(got)].addr;
    if (!route.primary) last_answer = route.answered;
    return 0;
}

// The length of a DER element starting at p (its header and content), or 0.
size_t der_element(const unsigned char *p, size_t n, size_t &header) {
    if (n < 2) return 0;
    size_t len = p[1];
    header = 2;
    if (len & 0x80) {
        size_t k = len & 0x7f;
        if (k == 0 || k > 4 || n < 2 + k) return 0;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
        header += k;
    }
    return len > n - header ? 0 : header + len;
}

}  // namespace

bool kdc_reply_fits(krb5_context ctx, const krb5_data &request, const unsigned char *reply,
                    size_t len) {
    size_t header = 0;
    if (len == 0 || der_element(reply, len, header) != len) return false;
    unsigned char want = 0;
    if (request.length > 0 && static_cast<unsigned char>(request.data[0]) == 0x6a) want = 0x6b;
    if (request.length > 0 && static_cast<unsigned char>(request.data[0]) == 0x6c) want = 0x6d;
    if (reply[0] == 0x7e) {
        krb5_data d{};
        d.data = const_cast<char *>(reinterpret_cast<const char *>(reply));
        d.length = static_cast<unsigned int>(len);
        krb5_error *err = nullptr;
        if (krb5_rd_error(ctx, &d, &err) != 0) return false;
        krb5_free_error(ctx, err);
        return true;
    }
    if (reply[0] != want && !(want == 0 && (reply[0] == 0x6b || reply[0] == 0x6d))) return false;
    // KDC-REP ::= SEQUENCE { pvno [0] INTEGER (5), msg-type [1] INTEGER, ... }
    const unsigned char *seq = reply + header;
    size_t rest = len - header, inner = 0;
    if (rest < 2 || seq[0] != 0x30 || der_element(seq, rest, inner) != rest) return false;
    static constexpr unsigned char head[] = {0xa0, 0x03, 0x02, 0x01, 0x05, 0xa1, 0x03, 0x02, 0x01};
    if (rest < inner + sizeof head + 1 || memcmp(seq + inner, head, sizeof head) != 0) return false;
    return seq[inner + sizeof head] == (reply[0] & 0x1f);
}

bool kdc_parse_uri(std::string_view target, kdc_uri &out) {
    out = kdc_uri{};
    constexpr std::string_view scheme = "krb5srv:";
    if (target.size() <= scheme.size() || strncasecmp(target.data(), scheme.data(), scheme.size()))
        return false;
    target.remove_prefix(scheme.size());
    size_t c1 = target.find(':');
    if (c1 == std::string_view::npos) return false;
    for (char f : target.substr(0, c1))
        if (f == 'm' || f == 'M') out.primary = true;
    target.remove_prefix(c1 + 1);
    size_t c2 = target.find(':');
    if (c2 == std::string_view::npos) return false;
    std::string_view transport = target.substr(0, c2), residual = target.substr(c2 + 1);
    auto is = [&](const char *t) {
        return transport.size() == strlen(t) &&
               strncasecmp(transport.data(), t, transport.size()) == 0;
    };
    if (is("kkdcp")) {
        out.https = is_https(residual);
        return out.https;
    }
    if (!is("udp") && !is("tcp")) return false;
    out.tcp = is("tcp");
    return split_host_port(residual, out.host, out.port);
}

std::vector<kdc_dns_record> kdc_dns_records(const unsigned char *answer, size_t len, int type) {
    std::vector<kdc_dns_record> out;
    ns_msg msg;
    if (len > 65535 || ns_initparse(answer, static_cast<int>(len), &msg) != 0 ||
        ns_msg_getflag(msg, ns_f_rcode) != ns_r_noerror)
        return out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
        const unsigned char *d = ns_rr_rdata(rr);
        size_t n = ns_rr_rdlen(rr);
        kdc_dns_record rec;
        rec.ttl = ns_rr_ttl(rr);
        if (type == ns_t_srv) {
            if (n < 7) continue;
            rec.priority = ns_get16(d);
            rec.weight = ns_get16(d + 2);
            rec.port = ns_get16(d + 4);
            char host[NS_MAXDNAME];
            // The target must end inside the record's own data.
            int used =
                ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), d + 6, host, sizeof host);
            if (used < 0 || static_cast<size_t>(used) > n - 6) continue;
            rec.target = host;
            if (rec.target == ".") rec.target.clear();
        } else if (type == ns_t_uri) {
            if (n < 5) continue;
            rec.priority = ns_get16(d);
            rec.weight = ns_get16(d + 2);
            rec.target.assign(reinterpret_cast<const char *>(d + 4), n - 4);
        } else {
            continue;
        }
        out.push_back(std::move(rec));
    }
    // Lowest priority first, then the heavier weight: the same order in
    // every process (no random draw among equals).
    std::stable_sort(out.begin(), out.end(), [](const kdc_dns_record &a, const kdc_dns_record &b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    return out;
}

kdc_way kdc_realm_way(krb5_context ctx, const krb5_data &realm, kdc_route &route,
                      kdc_clock::time_point deadline) {
    realm_kdcs *r = realm_entry(ctx, realm, route, deadline);
    return r && r->library ? KDC_LIBRARY : KDC_OWN;
}

static_assert(KRB5_INIT_CREDS_STEP_FLAG_CONTINUE == KRB5_TKT_CREDS_STEP_FLAG_CONTINUE);

krb5_error_code kdc_drive(krb5_context ctx, const kdc_step &step, kdc_route &route,
                          kdc_clock::time_point deadline) {
    std::vector<unsigned char> reply;
    krb5_data in{}, out{}, realm{};
    for (int round = 0; round < MAX_EXCHANGES; ++round) {
        unsigned int step_flags = 0;
        krb5_error_code rc = step(&in, &out, &realm, &step_flags);
        if (rc == KRB5KRB_ERR_RESPONSE_TOO_BIG && !route.tcp_only) {
            route.tcp_only = true;  // the step handed back the same request
        } else if (rc != 0 || !(step_flags & KRB5_INIT_CREDS_STEP_FLAG_CONTINUE)) {
            krb5_free_data_contents(ctx, &out);
            krb5_free_data_contents(ctx, &realm);
            return rc;
        }
        rc = kdc_send(ctx, realm, out, route, deadline, reply);
        krb5_free_data_contents(ctx, &out);
        krb5_free_data_contents(ctx, &realm);
        if (rc) return rc;
        in.data = reinterpret_cast<char *>(reply.data());
        in.length = static_cast<unsigned int>(reply.size());
    }
    return KRB5_KDC_UNREACH;
}

bool kdc_ask_primary(krb5_context ctx, const krb5_data &realm, kdc_route &done,
                     kdc_clock::time_point deadline) {
    if (done.answered.len == 0) return false;
    realm_kdcs *r = realm_entry(ctx, realm, done, deadline);
    if (!r || r->library) return false;
    const std::vector<kdc_server> &p = primaries_of(*r, done, deadline);
    return !p.empty() && std::none_of(p.begin(), p.end(),
                                      [&](const kdc_server &s) { return s.addr == done.answered; });
}

void kdc_forget() {
    realms.clear();
    logged_skips.clear();
    fallback_logged = false;
    last_answer = {};
}
