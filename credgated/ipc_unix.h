// The listener: accept lock, the socket "mux", and one request per connection.
#pragma once

constexpr int MAX_REQ_LEN = 256;
// How long a serving process waits for a client's request, in seconds.
constexpr int REQUEST_TIMEOUT_SECONDS = 10;

void ipc_init();
[[noreturn]] void ipc_loop();
void ipc_cleanup();
void do_request(int conn);
void send_no(int conn, const char *text);
int get_accept_lock();
int rel_accept_lock();
