// Which of the ldap_servers failed lately, in one page shared by every
// serving process: a process that finds a server dead or stalled marks it, and
// every other process, a per-connection child too, starts with the next one
// until the hold-down has passed. Then one process tries the first again.
#pragma once

#include <cstddef>
#include <cstdint>

// Servers of one list that the page keeps; later ones are never held down.
constexpr size_t LAK_FAILOVER_SLOTS = 64;
// How long a failed server is passed over, as a multiple of ldap_timeout: a
// server that is still stalled when tried again costs one request its
// ldap_timeout once per hold-down, so trying it again takes at most 1/12 of
// one process's time, and a server that is back gets its load back within a
// minute at the default ldap_timeout of 5 s.
constexpr int64_t LAK_FAILOVER_HOLD_FACTOR = 12;

// Maps the shared page; run once before the first fork. Without it (a unit
// test, or a failed mapping, logged) each process keeps a page of its own.
void lak_failover_map();

// Milliseconds on the monotonic clock, which every process shares.
int64_t lak_failover_now();

// A server's identity in the page: a hash of its URI, so that a slot written
// for another list is not taken for this one.
uint64_t lak_failover_tag(const char *uri, size_t length);

// Puts the indexes 0..n-1 of the servers with these tags into order, in the
// order to try them: the servers not held down in list order (a server whose
// hold-down has passed is claimed by this process, which tries it again,
// while the others keep passing over it), then the held-down ones. Returns n.
size_t lak_failover_order(const uint64_t *tags, size_t n, int64_t hold_ms, int *order);
// Server i failed: a connect failure or a time-out.
void lak_failover_failed(size_t i, uint64_t tag);
// Server i answered: it is no longer held down.
void lak_failover_answered(size_t i, uint64_t tag);
// True when a connection made at connected_ms to server i should be given
// up for another: i failed since, or a server before it in the list is up
// again or due to be tried again.
bool lak_failover_leave(const uint64_t *tags, size_t n, size_t i, int64_t connected_ms,
                        int64_t hold_ms);
// When server i was marked failed (0: it is not held down); for the tests.
int64_t lak_failover_failed_at(size_t i, uint64_t tag);
