// The listener: accept lock, the socket "mux", and one request per connection.
// The request parser below is a pure function over a buffer (no I/O, no log).
#pragma once

#include <cstddef>
#include <string_view>

constexpr int MAX_REQ_LEN = 256;
// The largest request: four counted strings of MAX_REQ_LEN bytes.
constexpr size_t IPC_REQ_BUF_LEN = 4 * (2 + MAX_REQ_LEN);
// A client has this long from its accept to send its whole request, in seconds.
constexpr int REQUEST_TIMEOUT_SECONDS = 10;
// Connections a serving process keeps while their requests arrive; when full,
// the oldest is dropped to make room.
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
// Reads one request from a connection (waiting at most the request deadline),
// answers it, and leaves the descriptor open.
void do_request(int conn);
void send_no(int conn, const char *text);
int get_accept_lock();
int rel_accept_lock();
