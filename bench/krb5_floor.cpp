// The least any password check by Kerberos ticket can cost: C threads of one
// process, each with one library context kept for the whole run, repeat the
// two steps the kerberos5 mechanism takes (an initial ticket for the
// password, then a service ticket for this host read back with its key) for
// D seconds, with nothing around them.
//
//   credgated-krb5-floor -u PRINCIPAL -p PASSWORD [-s SERVICE] [-c CLIENTS] [-d SECONDS]
//
// Uses the library's default keytab and krb5.conf (KRB5_KTNAME, KRB5_CONFIG).
// Prints one line in the load generator's format and the process's CPU per round:
//   requests=N errors=N seconds=S rps=R p50_us=A p99_us=B p999_us=C cpu_us=U
#include <krb5.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "run_clients.h"
#include "stats.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    std::string user, password, service = "host";
    int clients = 1;
    double seconds = 3;
};

// One round: true when the ticket was obtained and proven.
bool one_round(krb5_context ctx, krb5_ccache cc, krb5_principal client, krb5_principal server,
               krb5_get_init_creds_opt *opt, const settings &s, const char *host) {
    if (krb5_cc_initialize(ctx, cc, client)) return false;
    krb5_creds creds;
    memset(&creds, 0, sizeof creds);
    if (krb5_get_init_creds_password(ctx, &creds, client, s.password.c_str(), nullptr, nullptr, 0,
                                     nullptr, opt))
        return false;
    bool ok = krb5_cc_store_cred(ctx, cc, &creds) == 0;
    krb5_free_cred_contents(ctx, &creds);
    krb5_data packet{};
    krb5_auth_context ac = nullptr;
    ok = ok && krb5_mk_req(ctx, &ac, 0, s.service.c_str(), host, nullptr, cc, &packet) == 0;
    if (ac) krb5_auth_con_free(ctx, ac);
    ac = nullptr;
    ok = ok && krb5_rd_req(ctx, &ac, &packet, server, nullptr, nullptr, nullptr) == 0;
    if (ac) krb5_auth_con_free(ctx, ac);
    krb5_free_data_contents(ctx, &packet);
    return ok;
}

void client_loop(const settings &s, int id, clock_type::time_point deadline,
                 std::vector<uint32_t> &lat, std::atomic<long> &errors) {
    krb5_context ctx;
    if (krb5_init_context(&ctx)) {
        errors++;
        return;
    }
    char host[1024];
    gethostname(host, sizeof host);
    host[sizeof host - 1] = '\0';
    krb5_principal client = nullptr, server = nullptr;
    krb5_ccache cc = nullptr;
    krb5_get_init_creds_opt *opt = nullptr;
    std::string ccname = "MEMORY:floor" + std::to_string(id);
    if (krb5_parse_name(ctx, s.user.c_str(), &client) ||
        krb5_sname_to_principal(ctx, nullptr, s.service.c_str(), KRB5_NT_SRV_HST, &server) ||
        krb5_cc_resolve(ctx, ccname.c_str(), &cc) || krb5_get_init_creds_opt_alloc(ctx, &opt)) {
        errors++;
    } else {
        krb5_get_init_creds_opt_set_tkt_life(opt, 15 * 60);
        lat.reserve(1 << 14);
        bench::until(deadline, 0, lat, errors,
                     [&](long) { return one_round(ctx, cc, client, server, opt, s, host); });
    }
    if (opt) krb5_get_init_creds_opt_free(ctx, opt);
    if (cc) krb5_cc_destroy(ctx, cc);
    if (server) krb5_free_principal(ctx, server);
    if (client) krb5_free_principal(ctx, client);
    krb5_free_context(ctx);
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    if (!bench::parse_options(argc, argv,
                              {
                                  {'u', &s.user},
                                  {'p', &s.password},
                                  {'s', &s.service},
                                  {'c', &s.clients},
                                  {'d', &s.seconds},
                              }))
        s.clients = 0;
    if (s.user.empty() || s.password.empty() || s.clients < 1 || s.seconds <= 0) {
        fprintf(stderr,
                "usage: credgated-krb5-floor -u PRINCIPAL -p PASSWORD [-s SERVICE] [-c CLIENTS] "
                "[-d SECONDS]\n");
        return 1;
    }
    std::atomic<long> errors{0};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    const auto start = clock_type::now();
    const auto deadline = bench::after(start, s.seconds);
    const double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
    double secs = bench::run_threads(s.clients, start, [&](int t) {
        client_loop(s, t, deadline, lat[static_cast<size_t>(t)], errors);
    });
    std::vector<uint32_t> all = bench::print_summary(lat, errors.load(), secs);
    double cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
    printf(" cpu_us=%.1f\n", all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size()));
    return 0;
}
