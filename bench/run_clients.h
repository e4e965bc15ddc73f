// The client threads of the thread-based benchmarks: all started together,
// each keeping its own latencies, their errors counted together.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "stats.h"

namespace bench {

// Runs body(t) for t = 0 .. clients-1 on a thread each and waits for them;
// returns the seconds since start.
template <class Body>
double run_threads(int clients, clock_type::time_point start, Body &&body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++) threads.emplace_back([&body, t] { body(t); });
    for (auto &th : threads) th.join();
    return seconds_since(start);
}

// The load clients' shared numbering: each request takes the next number from
// `next`; with total > 0 the run ends after that many from first, else at the
// deadline.
template <class Request>
void numbered(std::atomic<long> &next, long first, long total, clock_type::time_point deadline,
              std::vector<uint32_t> &lat, std::atomic<long> &errors, Request &&request) {
    for (;;) {
        long n = next.fetch_add(1, std::memory_order_relaxed);
        if (total > 0 && n - first >= total) break;
        auto t0 = clock_type::now();
        if (total <= 0 && t0 >= deadline) break;
        timed(t0, request(n), lat, errors);
    }
}

}  // namespace bench
