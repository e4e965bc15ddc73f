// The floor of the LDAP scenarios: a server of the daemon's protocol (its
// socket, process model and worker count, one request per connection; see
// floor_server.h) whose every request makes the fewest directory operations
// that can verify one password by each method, on connections each serving
// process opens once. Bind: a search on a connection that stays bound as the
// service identity, then a bind as the entry on a second one. Fastbind: one
// bind as the user on a connection of the process. Custom: one search for the
// stored value and its {SSHA} check. The answer is "OK" or "NO". No server of
// the protocol that asks the directory the same can do with less.
//
//   credgated-ldap-floor -S DIR [-n PROCS] [-l] -H URI -m bind|fastbind|custom
//                        -D SERVICE_DN -w SERVICE_PW        (serves DIR/mux)
//   credgated-ldap-floor -H URI -m METHOD [-c CLIENTS] [-d SECONDS] -U COUNT
//                        -D SERVICE_DN -w SERVICE_PW        (the library alone)
//   credgated-ldap-floor -L COUNT -D SERVICE_DN -w SERVICE_PW   (prints the LDIF)
//
// The second form is a reference only: the same operations from C threads
// straight through the library, no server and no socket hop, which no server
// of the protocol can reach. It walks the users in turn from a random one and
// prints one line as credgated-load does, and its own CPU per request:
//   requests=N errors=N seconds=S rps=R p50_us=A p99_us=B p999_us=C cpu_us=U
// Users are uid=user%05d,ou=people,dc=example,dc=com with the password "pw".
#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "floor_server.h"
#include "run_clients.h"
#include "stats.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    std::string uri, method = "bind", service_dn, service_pw;
    int clients = 8;
    double seconds = 3;
    long users = 1000;
    floor_server::settings server;  // with a DIR: the server of the first form
};

std::string b64(const unsigned char *p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string sha1(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

void print_ldif(const settings &s) {
    printf(
        "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
        "dc: example\no: example\n\n"
        "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n");
    printf(
        "dn: %s\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
        "cn: reader\nuserPassword: %s\n\n",
        s.service_dn.c_str(), s.service_pw.c_str());
    for (long i = 0; i < s.users; ++i) {
        unsigned char salt[8];
        RAND_bytes(salt, sizeof salt);
        std::string sl(reinterpret_cast<char *>(salt), sizeof salt);
        std::string v = sha1("pw" + sl) + sl;
        std::string stored =
            "{SSHA}" + b64(reinterpret_cast<const unsigned char *>(v.data()), v.size());
        printf(
            "dn: uid=user%05ld,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
            "uid: user%05ld\ncn: u\nsn: u\nuserPassword: %s\n\n",
            i, i, stored.c_str());
    }
}

LDAP *open_conn(const settings &s, const char *dn, const char *pw) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, s.uri.c_str()) != LDAP_SUCCESS) return nullptr;
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    if (dn) {
        berval cred{strlen(pw), const_cast<char *>(pw)};
        if (ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) !=
            LDAP_SUCCESS) {
            ldap_unbind_ext(ld, nullptr, nullptr);
            return nullptr;
        }
    }
    return ld;
}

bool simple_bind(LDAP *ld, const char *dn, const char *pw) {
    berval cred{strlen(pw), const_cast<char *>(pw)};
    return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) ==
           LDAP_SUCCESS;
}

// The single entry of uid; its DN and, when asked, its first stored value.
bool find(LDAP *ld, const char *uid, char **attrs, std::string *dn, std::string *stored) {
    char filter[64];
    snprintf(filter, sizeof filter, "(uid=%s)", uid);
    LDAPMessage *res = nullptr;
    timeval tv{5, 0};
    int rc = ldap_search_ext_s(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, filter, attrs, 0,
                               nullptr, nullptr, &tv, 2, &res);
    bool ok = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
    LDAPMessage *e = ok ? ldap_first_entry(ld, res) : nullptr;
    if (e && dn) {
        char *d = ldap_get_dn(ld, e);
        ok = d != nullptr;
        if (d) {
            *dn = d;
            ldap_memfree(d);
        }
    }
    if (e && stored) {
        berval **v = ldap_get_values_len(ld, e, attrs[0]);
        ok = v && v[0];
        if (ok) stored->assign(v[0]->bv_val, v[0]->bv_len);
        if (v) ldap_value_free_len(v);
    }
    ldap_msgfree(res);
    return ok;
}

bool ssha_matches(const std::string &stored, const std::string &pw) {
    if (stored.rfind("{SSHA}", 0) != 0) return false;
    std::string text = stored.substr(6);
    std::vector<unsigned char> raw(text.size());
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    while (n > 0 && !text.empty() && text.back() == '=') {
        --n;
        text.pop_back();
    }
    if (n < 20) return false;
    std::string salt(reinterpret_cast<char *>(raw.data()) + 20, static_cast<size_t>(n - 20));
    std::string d = sha1(pw + salt);
    return CRYPTO_memcmp(d.data(), raw.data(), 20) == 0;
}

// A client's or a serving process's connections: the service identity's
// (bind, custom) and the users' (bind, fastbind).
struct conns {
    LDAP *search = nullptr, *user = nullptr;
};

void close_conns(conns &c) {
    if (c.search) ldap_unbind_ext(c.search, nullptr, nullptr);
    if (c.user) ldap_unbind_ext(c.user, nullptr, nullptr);
    c = conns{};
}

// Opens whichever connection the method needs and lacks; false when one
// cannot be had.
bool open_conns(const settings &s, conns &c) {
    if (s.method != "fastbind" && !c.search)
        c.search = open_conn(s, s.service_dn.c_str(), s.service_pw.c_str());
    if (s.method != "custom" && !c.user) c.user = open_conn(s, nullptr, nullptr);
    return (s.method == "fastbind" || c.search) && (s.method == "custom" || c.user);
}

// The fewest directory operations that prove pw for uid by the method.
bool verify(const settings &s, conns &c, const char *uid, const char *pw) {
    static char no_attrs[] = "1.1", pw_attr[] = "userPassword";
    static char *dn_only[] = {no_attrs, nullptr};
    static char *stored_only[] = {pw_attr, nullptr};
    if (s.method == "bind") {
        std::string dn;
        return find(c.search, uid, dn_only, &dn, nullptr) && simple_bind(c.user, dn.c_str(), pw);
    }
    if (s.method == "fastbind") {
        std::string dn = std::string("uid=") + uid + ",ou=people,dc=example,dc=com";
        return simple_bind(c.user, dn.c_str(), pw);
    }
    std::string stored;
    bool ok = find(c.search, uid, stored_only, nullptr, &stored) && ssha_matches(stored, pw);
    explicit_bzero(stored.data(), stored.size());
    return ok;
}

// ---- the server -------------------------------------------------------------

settings served;  // fixed before the fork
conns process;    // this serving process's

void start_process() { open_conns(served, process); }

// Logins that go into a filter and a DN as they are; anything else is "NO".
bool plain_login(std::string_view login) {
    if (login.empty() || login.size() >= 64) return false;
    for (char ch : login)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
            return false;
    return true;
}

void serve(int conn) {
    unsigned char buf[floor_server::MAX_REQUEST];
    size_t have = floor_server::read_request(conn, buf);
    std::string_view f[4];
    if (have == 0 || !floor_server::fields(buf, have, f)) return;
    bool ok = false;
    if (plain_login(f[0]) && !f[1].empty()) {
        char uid[64], pw[floor_server::MAX_FIELD + 1];
        memcpy(uid, f[0].data(), f[0].size());
        uid[f[0].size()] = '\0';
        memcpy(pw, f[1].data(), f[1].size());
        pw[f[1].size()] = '\0';
        if (open_conns(served, process)) ok = verify(served, process, uid, pw);
        // A broken link is made anew for the next request.
        bool broken = false;
        for (LDAP *ld : {process.search, process.user}) {
            int err = LDAP_SUCCESS;
            if (!ok && ld && ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err) == LDAP_OPT_SUCCESS &&
                (err == LDAP_SERVER_DOWN || err == LDAP_TIMEOUT))
                broken = true;
        }
        if (broken) close_conns(process);
        explicit_bzero(pw, sizeof pw);
    }
    explicit_bzero(buf, sizeof buf);
    floor_server::reply(conn, ok ? "OK" : "NO");
}

// ---- the library alone --------------------------------------------------------

void work(const settings &s, long first, clock_type::time_point end, std::vector<uint32_t> &lat,
          std::atomic<long> &errors) {
    conns c;
    if (open_conns(s, c))
        bench::until(end, first, lat, errors, [&](long i) {
            char uid[32];
            snprintf(uid, sizeof uid, "user%05ld", i % s.users);
            return verify(s, c, uid, "pw");
        });
    else
        ++errors;
    close_conns(c);
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    bool ldif = false;
    int c;
    while ((c = getopt(argc, argv, "H:m:c:d:U:D:w:L:S:n:l")) != -1) {
        switch (c) {
            case 'H':
                s.uri = optarg;
                break;
            case 'm':
                s.method = optarg;
                break;
            case 'c':
                s.clients = atoi(optarg);
                break;
            case 'd':
                s.seconds = atof(optarg);
                break;
            case 'U':
                s.users = atol(optarg);
                break;
            case 'D':
                s.service_dn = optarg;
                break;
            case 'w':
                s.service_pw = optarg;
                break;
            case 'S':
                s.server.dir = optarg;
                break;
            case 'n':
                s.server.procs = atoi(optarg);
                break;
            case 'l':
                s.server.use_lock = false;
                break;
            case 'L':
                ldif = true;
                s.users = atol(optarg);
                break;
            default:
                fprintf(stderr, "usage: see the comment at the top of ldap_floor.cpp\n");
                return 1;
        }
    }
    if (ldif) {
        print_ldif(s);
        return 0;
    }
    if (s.uri.empty() || s.clients < 1 || s.users < 1 || s.server.procs < 0 ||
        (s.method != "bind" && s.method != "fastbind" && s.method != "custom")) {
        fprintf(stderr, "credgated-ldap-floor: -H URI, -m bind|fastbind|custom, -U COUNT\n");
        return 1;
    }
    if (!s.server.dir.empty()) {
        served = s;
        return floor_server::run(s.server, serve, start_process);
    }
    std::mt19937_64 rng(std::random_device{}());
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    std::vector<long> firsts;
    for (int i = 0; i < s.clients; ++i)
        firsts.push_back(static_cast<long>(rng() % static_cast<unsigned long>(s.users)));
    std::atomic<long> errors{0};
    double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
    auto start = clock_type::now();
    auto end = bench::after(start, s.seconds);
    double secs = bench::run_threads(s.clients, start, [&](int i) {
        work(s, firsts[static_cast<size_t>(i)], end, lat[static_cast<size_t>(i)], errors);
    });
    long requests = static_cast<long>(bench::print_summary(lat, errors.load(), secs).size());
    printf(" cpu_us=%.1f\n", (bench::cpu_seconds(RUSAGE_SELF) - cpu0) * 1e6 /
                                 static_cast<double>(std::max(1L, requests)));
    return errors ? 2 : 0;
}
