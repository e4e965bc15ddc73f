// The counters across real processes: blocks claimed by forked children,
// kept after they end or are killed, shared when none is free; how an ending
// is counted; the histogram's buckets and both outputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stats.h"
#include "testkit.h"

namespace {

// Forks a child that takes a block, adds n requests, then waits for the end
// of the pipe hold (or ends at once); its pid.
pid_t counting_child(int n, const int *hold) {
    pid_t pid = fork();
    if (pid == 0) {
        int hold_fd = hold ? hold[0] : -1;
        if (hold) close(hold[1]);
        stats_claim_block();
        for (int i = 0; i < n; i++) stats_add(STATS_REQUESTS);
        if (hold_fd >= 0) {
            char c;
            while (read(hold_fd, &c, 1) < 0) {
            }
        }
        _exit(0);
    }
    return pid;
}

uint64_t requests() {
    stats_sum s;
    stats_read(&s);
    return s.count[STATS_REQUESTS];
}

void reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    stats_child_ended(pid, status, false);
}

}  // namespace

// More processes alive at once than blocks: the extra ones share a block
// with atomic adds, and nothing is lost; blocks freed by ended processes are
// taken again, their figures kept.
TEST(Stats, BlocksOfEndedKilledAndCrowdedProcessesAllCount) {
    ASSERT_EQ(stats_init(1), 0);  // the master's, 3 of their own, one shared
    stats_add(STATS_REQUESTS, 5);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 6; k++) kids.push_back(counting_child(10000, hold));
    ASSERT_TRUE(testkit::wait_until([] { return requests() == 5 + 6 * 10000; })) << requests();
    kill(kids[0], SIGKILL);
    close(hold[1]);  // the others end
    for (pid_t p : kids) reap(p);
    close(hold[0]);
    EXPECT_EQ(requests(), 5u + 6 * 10000);
    // Their blocks are free again, and what they held stays counted.
    for (int round = 0; round < 4; round++) reap(counting_child(1, nullptr));
    EXPECT_EQ(requests(), 5u + 6 * 10000 + 4);
    stats_sum s;
    stats_read(&s);
    EXPECT_EQ(s.count[STATS_END_KILLED], 1u);
}

// How the master counts a child's end, from real processes' statuses.
TEST(Stats, EndingsByHowTheProcessEnded) {
    ASSERT_EQ(stats_init(4), 0);
    struct Case {
        int exit_code;  // -1: killed
        bool retired;
        stats_counter counted;  // STATS_COUNTERS: none
    } const cases[] = {
        {3, true, STATS_END_RETIRED},
        {-1, false, STATS_END_KILLED},
        {1, false, STATS_END_FAILED},
        {0, false, STATS_COUNTERS},
    };
    for (const Case &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            if (c.exit_code < 0) pause();
            _exit(c.exit_code);
        }
        if (c.exit_code < 0) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        stats_sum before, after;
        stats_read(&before);
        stats_child_ended(pid, status, c.retired);
        stats_read(&after);
        for (stats_counter k : {STATS_END_RETIRED, STATS_END_KILLED, STATS_END_FAILED})
            EXPECT_EQ(after.count[k] - before.count[k], k == c.counted ? 1u : 0u)
                << c.exit_code << " " << k;
    }
    // The control process's end is noted, never counted.
    pid_t ctl = fork();
    if (ctl == 0) _exit(1);
    stats_exempt_child(ctl);
    int status = 0;
    waitpid(ctl, &status, 0);
    stats_sum before, after;
    stats_read(&before);
    stats_child_ended(ctl, status, false);
    stats_read(&after);
    EXPECT_EQ(after.count[STATS_END_FAILED], before.count[STATS_END_FAILED]);
    EXPECT_TRUE(stats_exempt_ended());
    EXPECT_FALSE(stats_exempt_ended());
}

// A check lands in the first bucket whose bound it does not pass; the text
// format's buckets are cumulative, and the table names the same figures.
TEST(Stats, HistogramBucketsAndBothOutputs) {
    ASSERT_EQ(stats_init(1), 0);
    for (int64_t ns : {int64_t{0}, int64_t{500000}, int64_t{500001}, int64_t{1000000},
                       int64_t{3000000000}, int64_t{60000000000}})
        stats_note_check(ns);
    stats_add(STATS_REQUESTS, 7);
    stats_add(stats_refusal(CAUSE_BACKEND), 2);
    stats_add(stats_refusal(CAUSE_DENIED));
    stats_sum s;
    stats_read(&s);
    EXPECT_EQ(s.check_bucket[0], 2u);  // 0 and exactly 0.5 ms
    EXPECT_EQ(s.check_bucket[1], 2u);  // just over 0.5 ms, and exactly 1 ms
    EXPECT_EQ(s.check_bucket[STATS_BUCKETS - 1], 1u);

    std::string p = stats_format_prometheus(s, "shadow");
    for (const char *line : {
             "credgated_requests_total{mech=\"shadow\"} 7",
             "credgated_refused_total{mech=\"shadow\",cause=\"backend\"} 2",
             "credgated_refused_total{mech=\"shadow\",cause=\"denied\"} 1",
             "credgated_check_duration_seconds_bucket{mech=\"shadow\",le=\"0.0005\"} 2",
             "credgated_check_duration_seconds_bucket{mech=\"shadow\",le=\"0.001\"} 4",
             "credgated_check_duration_seconds_bucket{mech=\"shadow\",le=\"5\"} 5",
             "credgated_check_duration_seconds_bucket{mech=\"shadow\",le=\"10\"} 5",
             "credgated_check_duration_seconds_bucket{mech=\"shadow\",le=\"+Inf\"} 6",
             "credgated_check_duration_seconds_count{mech=\"shadow\"} 6",
             "credgated_check_duration_seconds_sum{mech=\"shadow\"} 63.002000001",
             "# TYPE credgated_refused_total counter",
         })
        EXPECT_EQ(testkit::count_lines(p, line), 1) << line << "\n" << p;
    EXPECT_EQ(testkit::count_lines(p, "# HELP credgated_refused_total"), 1);

    std::string t = stats_format_table(s, "shadow");
    for (const char *line :
         {"mechanism                    shadow", "requests                                7",
          "  refused: backend                      2", "mechanism checks                        6",
          "  50% within                            1 ms",
          "  99% within                       over 10 s"})
        EXPECT_EQ(testkit::count_lines(t, line), 1) << line << "\n" << t;
}
