// The control socket "ctl" in the run directory, beside "mux", served by a
// process of its own so that no serving process waits on it: root (or the
// daemon's own user, checked by the peer's credentials) reads the counters
// and flushes the credential cache through it; credgatedctl is its client.
//
// Request: one byte N (1 to CTL_MAX_ARGS), then N counted strings (as the
// request protocol's, at most CTL_MAX_ARG bytes each): the command and its
// arguments. Reply, until the daemon closes: "OK\n" and the command's text,
// or "NO " and a reason and "\n".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

constexpr int CTL_MAX_ARGS = 4;
constexpr size_t CTL_MAX_ARG = 256;
// The socket's name in the run directory.
constexpr const char *CTL_SOCKET_NAME = "ctl";
// A client has this long to send its request, and to take its reply.
constexpr int CTL_TIMEOUT_MS = 5000;

struct ctl_request {
    int argc = 0;
    std::string_view argv[CTL_MAX_ARGS];
};
// What the bytes so far make of a request: 1 complete, 0 more needed, -1 malformed.
int ctl_parse(const unsigned char *buf, size_t len, ctl_request *out);
// The reply to a parsed request (the commands' table is in ctl.cpp).
std::string ctl_answer(const ctl_request &r);

// Binds and listens on RUN/ctl, mode 0600; at start-up before the detach.
// 0, or -1 (logged).
int ctl_init();
// In the master: forks the control process. in_child runs first in the new
// process (to close what the master holds that it must not keep).
void ctl_start(void (*in_child)());
// In the master, after reaping: true when the control process was among the
// children reaped since the last call, and then starts a new one (at most
// once a second).
bool ctl_reaped(void (*in_child)());
// In the master: whether a control process runs (has not been reaped).
bool ctl_running();
// At the master's shutdown: closes and removes the socket.
void ctl_cleanup();
