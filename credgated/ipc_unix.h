// The listener: accept lock, the socket "mux", and one request per connection.
// The request parser below is a pure function over a buffer (no I/O, no log).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils.h"

// The largest request: four counted strings of MAX_REQ_LEN bytes.
constexpr size_t IPC_REQ_BUF_LEN = 4 * (2 + MAX_REQ_LEN);
// A client has this long from its accept to send its whole request, in seconds.
constexpr int REQUEST_TIMEOUT_SECONDS = 10;
// Connections a serving process keeps while their requests arrive. When full,
// the oldest incomplete connection of the local user (peer uid) holding the
// most is dropped to make room, so one user cannot push out another's.
constexpr int IPC_MAX_CONNS = 64;
// Per-connection children alive at once (-n 0); beyond it accepting waits.
constexpr int IPC_MAX_CHILDREN = 128;

// What the bytes received so far make of a request.
enum ipc_parse_status {
    IPC_PARSE_INCOMPLETE,  // more bytes are needed
    IPC_PARSE_TOO_LONG,    // field `bad` announced more than MAX_REQ_LEN bytes
    IPC_PARSE_EMPTY,       // field `bad` (login or password) is empty
    IPC_PARSE_NUL,         // field `bad` holds a NUL byte
    IPC_PARSE_COMPLETE,    // all four fields are in `field`
};

struct ipc_request {
    std::string_view field[4];  // login, password, service, realm; point into the buffer
    int bad = -1;               // index of the refused field
};

// Names of the four fields, as the log lines and replies use them.
extern const char *const ipc_field_names[4];

// Parses the first len bytes of buf. Lengths are checked field by field as
// they arrive (an over-long one is refused before its bytes), emptiness of the
// login and password once all four fields are in, NUL bytes last. Bytes after
// the fourth field are ignored.
ipc_parse_status ipc_parse_request(const unsigned char *buf, size_t len, ipc_request *out);

void ipc_init();
[[noreturn]] void ipc_loop();
void ipc_cleanup();
// A connection whose request is still arriving, as the loop holds it.
struct ipc_conn {
    int fd = -1;
    size_t have = 0;
    // ms, monotonic; the request and its reply are due REQUEST_TIMEOUT_SECONDS on.
    int64_t accepted = 0;
    uint64_t order = 0;  // accepts by this process before this one: the age
    uid_t uid = 0;       // the peer's uid, once asked for (a full set only)
    bool uid_known = false;
    bool watched = false;  // registered with the event sets
    bool waiting = false;  // whole, waiting for a child below the bound (-n 0)
    // Answered, the reply held back until release_at (a failure delay).
    bool parked = false;
    // Whole and uncached, its check waiting for admission until it is let in
    // (tried again at release_at); counted as waiting for its uid.
    bool deferred = false;
    int64_t release_at = 0;
    int64_t deferred_since = 0;  // ms, when its check was first refused admission
    uint16_t reply_len = 0;
    char reply[512];
    unsigned char buf[IPC_REQ_BUF_LEN];
    // What the parser made of buf once the request stopped being incomplete;
    // the fields point into buf.
    ipc_parse_status st = IPC_PARSE_INCOMPLETE;
    ipc_request req;
};

// Where a request's road has got to after one step of do_request.
enum ipc_step {
    IPC_STEP_MORE,  // incomplete: wait for more bytes
    IPC_STEP_GONE,  // ended early, failed (logged) or its child not forked: no reply
    IPC_STEP_DONE,  // answered (with -n 0 detached: handed to its child)
    IPC_STEP_HELD,  // whole, waiting for a child below the bound (-n 0 detached)
    IPC_STEP_PARKED,  // its reply waits for a delay, or its check for admission
};
// Of a uid's connections, at most this many wait parked in one process; a
// further one releases the oldest of them at once.
constexpr int IPC_PARKED_PER_UID = 16;
// A pool process holding this many deferred checks accepts no more until one
// is let in: the queue stays with the processes that can serve it.
constexpr int IPC_DEFERRED_AHEAD = 16;

// The road of one request, one step per call: one read of what has arrived
// on c.fd (non-blocking in the loop), one parse of the bytes so far, and once
// the request is whole (or refused on its lengths) its answer by
// serve_request, before the reply deadline. After GONE or DONE the
// connection is finished: the caller closes c.fd and wipes c.buf. fresh: a
// connection just accepted, given a moment for its first bytes.
ipc_step do_request(ipc_conn &c, bool fresh = false);
void send_no(int conn, const char *text);
int get_accept_lock();
int rel_accept_lock();
