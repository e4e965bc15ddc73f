#include "krbtf.h"

#include <cstring>

namespace {

// Each process serves one request at a time, so one fixed name is enough; a
// memory cache is never visible to another process.
constexpr char KRBTF_NAME[] = "MEMORY:0";

const char *tfn_cookie = nullptr;
size_t tfn_cookie_len = 0;

}  // namespace

int krbtf_init() {
    tfn_cookie = KRBTF_NAME;
    tfn_cookie_len = sizeof KRBTF_NAME - 1;
    return 0;
}

int krbtf_name(char *buf, size_t size) {
    if (!tfn_cookie || !buf || size < tfn_cookie_len + 1) return -1;
    memcpy(buf, tfn_cookie, tfn_cookie_len + 1);
    return 0;
}
