// Scratch directories of the fuzz targets: under $CREDGATED_TEST_TMP when
// scripts/fuzz sets it (removed by the script even after a finding), else /tmp.
#pragma once

#include <cstdlib>
#include <string>

inline std::string fuzz_tmp_template(const char *prefix) {
    const char *parent = getenv("CREDGATED_TEST_TMP");
    return std::string(parent && *parent ? parent : "/tmp") + "/" + prefix + ".XXXXXX";
}
