// Pattern expansion and escaping of the LDAP mechanism over arbitrary logins,
// services, realms, DNs and patterns. A value escaped for a search filter
// carries no bare filter character; one escaped for a DN reads back as the
// same single attribute value.
#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lak.h"

namespace {

// Splits at byte 0x01 into at most n parts; NUL bytes end a part, as the
// daemon's fields are C strings.
std::vector<std::string> parts(const uint8_t *data, size_t size, size_t n) {
    std::vector<std::string> out(n);
    size_t i = 0;
    for (size_t k = 0; k < size; ++k) {
        char c = static_cast<char>(data[k]);
        if (c == '\x01' && i + 1 < n) {
            ++i;
            continue;
        }
        out[i].push_back(c);
    }
    for (auto &p : out) p.resize(strlen(p.c_str()));
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// No bare "*", "(" or ")", and every backslash starts a two-digit escape.
bool filter_safe(const std::string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '*' || c == '(' || c == ')') return false;
        if (c == '\\') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        }
    }
    return true;
}

bool printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

void check_dn_value(const std::string &value) {
    char *esc = nullptr;
    if (lak_escape_dn(value.c_str(), value.size(), &esc) != success) abort();
    std::string dn = "cn=" + std::string(esc) + ",dc=example";
    free(esc);
    if (value.empty() || !printable(value)) return;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) abort();
    bool ok = parsed && parsed[0] && parsed[0][0] && !parsed[0][1] && parsed[1] && !parsed[2] &&
              std::string(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len) == value;
    ldap_dnfree(parsed);
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto p = parts(data, size, 5);
    const std::string &pattern = p[0], &user = p[1], &service = p[2], &realm = p[3], &dn = p[4];

    char *esc = nullptr;
    if (lak_escape(user.c_str(), user.size(), &esc) != success || !filter_safe(esc)) abort();
    free(esc);
    check_dn_value(user);

    char *out = nullptr;
    if (lak_expand_tokens(pattern.c_str(), user.c_str(), service.c_str(), realm.c_str(), dn.c_str(),
                          &out) != success)
        abort();
    // A pattern without filter characters of its own gains none from the values.
    bool plain = pattern.find_first_of("*()\\") == std::string::npos;
    if (plain && !filter_safe(out)) abort();
    free(out);

    if (lak_expand_dn(pattern.c_str(), user.c_str(), service.c_str(), realm.c_str(), dn.c_str(),
                      &out) != success)
        abort();
    free(out);

    for (int n = 0; n <= 10; ++n) {
        if (lak_tokenize_domains(user.c_str(), n, &out) == success) {
            if (!filter_safe(out)) abort();
            free(out);
        }
    }
    return 0;
}
