// The one summary line every load-style benchmark prints, so their figures are
// computed by the same rule and compare side by side.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using clock_type = std::chrono::steady_clock;

inline clock_type::time_point after(clock_type::time_point from, double seconds) {
    return from +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

inline double seconds_since(clock_type::time_point from) {
    return std::chrono::duration<double>(clock_type::now() - from).count();
}

// Ends the request that started at t0, appending its latency whatever its
// outcome and counting it an error when it failed.
template <class Errors>
void timed(clock_type::time_point t0, bool ok, std::vector<uint32_t> &lat, Errors &errors) {
    if (!ok) ++errors;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0);
    lat.push_back(static_cast<uint32_t>(us.count()));
}

// One client's requests n = first, first + 1, ... until the deadline; one
// started before it is finished and counted.
template <class Errors, class Request>
void until(clock_type::time_point deadline, long first, std::vector<uint32_t> &lat, Errors &errors,
           Request &&request) {
    for (long n = first;; ++n) {
        auto t0 = clock_type::now();
        if (t0 >= deadline) break;
        timed(t0, request(n), lat, errors);
    }
}

// Sorts the merged latencies and prints
//   requests=N errors=N seconds=S rps=R p50_us=A p99_us=B p999_us=C[ EXTRA]
// with no newline, so a caller may append its own fields.
inline void print_summary(long requests, long errors, double secs, std::vector<uint32_t> &all) {
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) -> uint32_t {
        if (all.empty()) return 0;
        size_t i = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
        return all[std::min(i, all.size() - 1)];
    };
    printf("requests=%ld errors=%ld seconds=%.2f rps=%.0f p50_us=%u p99_us=%u p999_us=%u", requests,
           errors, secs, static_cast<double>(requests) / secs, pct(0.50), pct(0.99), pct(0.999));
}

inline std::vector<uint32_t> merged(const std::vector<std::vector<uint32_t>> &per_client) {
    std::vector<uint32_t> all;
    for (auto &v : per_client) all.insert(all.end(), v.begin(), v.end());
    return all;
}

// The same line over every client's latencies, one request each; returns
// them merged and sorted.
inline std::vector<uint32_t> print_summary(const std::vector<std::vector<uint32_t>> &per_client,
                                           long errors, double secs) {
    std::vector<uint32_t> all = merged(per_client);
    print_summary(static_cast<long>(all.size()), errors, secs, all);
    return all;
}

// The user and password of each request: with count > 0 both are printf
// formats taking the user number (0 .. count-1), else they are used as given.
inline std::vector<std::pair<std::string, std::string>> credentials(long count,
                                                                    const std::string &user,
                                                                    const std::string &password) {
    auto with = [](const std::string &fmt, long n) {
        char buf[512];
        snprintf(buf, sizeof buf, fmt.c_str(), n);
        return std::string(buf);
    };
    std::vector<std::pair<std::string, std::string>> out;
    if (count <= 0) out.emplace_back(user, password);
    for (long i = 0; i < count; ++i) out.emplace_back(with(user, i), with(password, i));
    return out;
}

// User and system CPU seconds of this process (RUSAGE_SELF) or of its reaped
// children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
