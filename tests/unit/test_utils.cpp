#include <gtest/gtest.h>

#include "utils.h"

TEST(Escape, ControlCharactersAreEscaped) {
    char out[ESC_BUF_LEN];
    EXPECT_STREQ(escape_ctl("a\nb\x7f", out, sizeof out), "a\\x0ab\\x7f");
}
