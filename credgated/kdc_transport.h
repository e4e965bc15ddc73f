// The kerberos5 mechanism's transport to a realm's KDCs: where they are (the
// Kerberos profile's "kdc" entries, else DNS URI and SRV records), sending
// each request and taking the first answer that can be one, all before one
// deadline. A realm reached only through an HTTPS proxy, or on a host with a
// KDC-locator plug-in, is left to the library's own sending (kdc_realm_way).
#pragma once

#include <krb5.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using kdc_clock = std::chrono::steady_clock;

struct kdc_addr {
    sockaddr_storage ss;
    socklen_t len;
    bool operator==(const kdc_addr &o) const;
};

// What one ticket request asked and what came of it.
struct kdc_route {
    bool primary = false;    // ask only the realm's primary KDCs
    bool tcp_only = false;   // an answer over UDP was too big
    bool timed_out = false;  // the deadline passed (a KDC or DNS)
    bool dns_empty = false;  // DNS named no KDC of the realm
    kdc_addr answered{};     // the KDC whose answer was taken
};

enum kdc_way {
    KDC_OWN,      // this transport: every wait ends at the deadline
    KDC_LIBRARY,  // the library's own sending: its own waits
};

// How the KDCs of realm are reached. Finds them (from the profile, else DNS
// before deadline) and keeps the list for this process; logs the library's
// sending once per process.
kdc_way kdc_realm_way(krb5_context ctx, const krb5_data &realm, kdc_route &route,
                      kdc_clock::time_point deadline);

// One step of a ticket request of the library's step interface
// (krb5_init_creds_step, krb5_tkt_creds_step).
using kdc_step = std::function<krb5_error_code(krb5_data *in, krb5_data *out, krb5_data *realm,
                                               unsigned int *flags)>;

// Runs a ticket request to its end, each KDC request through this transport
// before deadline. The step's own result; KRB5_KDC_UNREACH when no KDC gave
// an answer (route.timed_out when time ran out), KRB5_REALM_UNKNOWN when the
// realm has no KDC this transport can reach.
krb5_error_code kdc_drive(krb5_context ctx, const kdc_step &step, kdc_route &route,
                          kdc_clock::time_point deadline);

// Whether realm has primary KDCs (the profile's primary_kdc, master_kdc, or
// for a realm found through DNS its "_kerberos-master" or "m" records) and
// the answer of done came from none of them: the request is then worth
// asking of a primary. DNS is asked before deadline.
bool kdc_ask_primary(krb5_context ctx, const krb5_data &realm, kdc_route &done,
                     kdc_clock::time_point deadline);

// Whether a datagram can be the answer to request: one DER element that
// fills it, an AS-REP for an AS-REQ, a TGS-REP for a TGS-REQ, or a KRB-ERROR
// that decodes. A step fed anything else fails for good.
bool kdc_reply_fits(krb5_context ctx, const krb5_data &request, const unsigned char *reply,
                    size_t len);

// A KDC named by a URI record's target ("krb5srv:FLAGS:TRANSPORT:RESIDUAL").
struct kdc_uri {
    bool primary = false;  // the "m" flag
    bool https = false;    // transport "kkdcp": an HTTPS proxy URL
    bool tcp = false;      // transport "tcp" (else "udp")
    std::string host, port;
};
// Parses target; false when it names no KDC this mechanism knows.
bool kdc_parse_uri(std::string_view target, kdc_uri &out);

// A record of a DNS answer naming KDCs.
struct kdc_dns_record {
    unsigned priority = 0, weight = 0, port = 0;
    std::string target;  // SRV: the host ("" for "."); URI: the URI
    uint32_t ttl = 0;
};
// The SRV (33) or URI (256) records of type in a DNS answer, lowest priority
// first, then the heavier weight; none for a malformed answer or an rcode
// other than NOERROR.
std::vector<kdc_dns_record> kdc_dns_records(const unsigned char *answer, size_t len, int type);

// Forgets every realm's KDCs and the one that answered last (tests only).
void kdc_forget();
