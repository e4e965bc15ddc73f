// What the kerberos5 mechanism reads from the network before the Kerberos
// library does: a datagram from a KDC's address (kdc_reply_fits), a DNS
// answer (kdc_dns_records, SRV and URI) and a URI record's target
// (kdc_parse_uri). The first byte picks which; none may read outside the
// input, and an accepted reply must be one whole DER element of the
// expected kind.
#include <krb5.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kdc_transport.h"

namespace {
krb5_context ctx = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (krb5_init_context(&ctx) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const unsigned char *p = data + 1;
    size_t n = size - 1;
    switch (pick % 4) {
        case 0:
        case 1: {
            // The request's first byte: an AS-REQ or a TGS-REQ.
            char tag = pick % 4 == 0 ? '\x6a' : '\x6c';
            krb5_data req{};
            req.data = &tag;
            req.length = 1;
            if (kdc_reply_fits(ctx, req, p, n)) {
                if (p[0] != 0x7e && p[0] != static_cast<unsigned char>(tag + 1)) abort();
            }
            break;
        }
        case 2:
            // A URI target is the record's own bytes; an SRV target is a name
            // (compression may make it longer than the answer, never than a name).
            for (const auto &r : kdc_dns_records(p, n, 256))
                if (r.target.size() > n) abort();
            for (const auto &r : kdc_dns_records(p, n, 33))
                if (r.target.size() > 1025) abort();
            break;
        default: {
            kdc_uri u;
            if (kdc_parse_uri(std::string_view(reinterpret_cast<const char *>(p), n), u) &&
                !u.https && (u.host.empty() || u.port.empty()))
                abort();
            break;
        }
    }
    return 0;
}
