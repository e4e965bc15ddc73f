#!/usr/bin/env bash
# What each fork copies with one process per connection (-n 0): the mappings
# and the memory of a per-connection child (from /proc/PID/smaps_rollup)
# beside those of the floor's (credgated-floor -n 0, and the same floor linked
# with the daemon's libraries; both under the NSS wrapper, as the daemon), and
# of each master, whose mapped pages a fork
# copies the page tables of. A floor child is caught while it waits for a
# silent client's request; a daemon child (the daemon reads the request
# before it forks) while it holds a wrong password's reply for the failure
# delay of a settings file of its own, so it has made its check by then.
# Prints a Markdown table. Run by scripts/bench (BENCH_ONLY="fork copies").
#   bench/fork.sh BUILD_DIR
set -euo pipefail
[ -z "${BENCH_DEBUG:-}" ] || set -x
build=$1
cmake --build "$build" -j "$(nproc)" --target credgated credgated-load credgated-floor credgated-floor-libs >/dev/null
daemon_bin=$PWD/$build/credgated/credgated
load_bin=$PWD/$build/bench/credgated-load
floor_bin=$PWD/$build/bench/credgated-floor
floor_libs_bin=$PWD/$build/bench/credgated-floor-libs
guard_file=$(sed -n 's/^#define CREDGATED_GUARD_FILE "\(.*\)"$/\1/p' "$build/generated/credgated_config.h")
guard_dir=${guard_file%/*}
[ -d "$guard_dir" ] || { echo "fork: $guard_dir does not exist" >&2; exit 1; }
# shellcheck source=bench/cpu.sh
source "$(dirname "$0")/cpu.sh"
bench_name=fork
nss_lib=$(bench_lib libnss_wrapper.so)

work=$(mktemp -d /tmp/cgbench-fork.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do for _ in $(seq 500); do kill -0 "$p" 2>/dev/null || break; sleep 0.01; done; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# A live child of a process (not one ended and not yet reaped), polled up to 10 s.
child_of() {
  local c p
  for _ in $(seq 1000); do
    for p in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
      c=$(awk '{ l = $0; sub(/.*\) /, "", l); split(l, f, " "); if (f[1] != "Z") print FILENAME }' "/proc/$p/stat" 2>/dev/null) || continue
      [ -z "$c" ] || { echo "$p"; return 0; }
    done
    sleep 0.01
  done
  echo "fork: no child of $1" >&2; cat "$work/hold.err" >&2; return 1
}
# A client that connects and, given a request, sends it; then holds the
# connection for up to 20 s or until the reply. Runs in the background.
hold_client() {  # socket [user password]
  python3 - "$@" >/dev/null 2>"$work/hold.err" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
if len(sys.argv) > 2:
    req = b"".join(len(f).to_bytes(2, "big") + f for f in
                   (sys.argv[2].encode(), sys.argv[3].encode(), b"imap", b""))
    s.sendall(req)
s.settimeout(20)
try:
    s.recv(100)
except OSError:
    pass
PY
  echo $!
}
rows=()
row() {  # label pid
  awk -v l="$1" -v m="$(wc -l <"/proc/$2/maps")" '
    /^(Rss|Pss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):/ { v[substr($1, 1, length($1) - 1)] = $2 }
    END { printf "| %s | %d | %d | %d | %d | %d | %d | %d | %d |", l, m, v["Rss"], v["Pss"],
            v["Shared_Clean"], v["Shared_Dirty"], v["Private_Clean"], v["Private_Dirty"], v["Anonymous"] }' \
    "/proc/$2/smaps_rollup"
}

# Accounts: one user on a $1$ hash.
mkdir -p "$work/acc" "$work/etc"
printf 'bench:%s:4999:5000:bench:/nonexistent:/bin/false\n' "$("$load_bin" -H '$1$' bench)" >"$work/acc/passwd"
echo "bench:x:5000:" >"$work/acc/group"; : >"$work/acc/shadow"
echo "failure_delay: 8000" >"$work/etc/${guard_file##*/}"

for f in floor floor-libs; do
  bin=$floor_bin; [ $f = floor ] || bin=$floor_libs_bin
  mkdir -p "$work/$f"
  # Under the NSS wrapper as the daemon is, so the mappings compare.
  env LD_PRELOAD="$nss_lib" "$bin" -m "$work/$f" -n 0 >/dev/null 2>&1 &
  fpid=$!; pids="$pids $fpid"
  wait_for "$work/$f/mux"
  "$load_bin" -S "$work/$f/mux" -c 1 -N 10 >/dev/null
  # The floor's master is its serving child: -n 0 accepts there and forks.
  master=$(child_of "$fpid")
  cpid=$(hold_client "$work/$f/mux")
  child=$(child_of "$master")
  rows+=("$(row "credgated-$f -n 0, master" "$master")" "$(row "credgated-$f -n 0, per-connection child" "$child")")
  kill -TERM "$cpid" 2>/dev/null || true; wait "$cpid" 2>/dev/null || true
  kill -TERM "$fpid"; wait "$fpid" 2>/dev/null || true
done

run="$work/run"
env LD_PRELOAD="$nss_lib" NSS_WRAPPER_PASSWD="$work/acc/passwd" NSS_WRAPPER_GROUP="$work/acc/group" \
  NSS_WRAPPER_SHADOW="$work/acc/shadow" \
  unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' "$work/etc" "$guard_dir" \
  "$daemon_bin" -a getpwent -c -n 0 -m "$run" >/dev/null 2>&1
pid=$(cat "$run/credgated.pid"); pids="$pids $pid"
wait_for "$run/mux"
"$load_bin" -S "$run/mux" -c 1 -N 10 >/dev/null
cpid=$(hold_client "$run/mux" bench wrong-password)
child=$(child_of "$pid")
rows+=("$(row "credgated -a getpwent -c -n 0, master" "$pid")" "$(row "credgated -a getpwent -c -n 0, per-connection child (its check made)" "$child")")
kill -TERM "$cpid" 2>/dev/null || true; wait "$cpid" 2>/dev/null || true

echo
echo "What a fork copies with one process per connection ($(date -u +%Y-%m-%d), bench/fork.sh): /proc/PID/smaps_rollup, kB"
echo
echo "| process | mappings | Rss | Pss | Shared_Clean | Shared_Dirty | Private_Clean | Private_Dirty | Anonymous |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
