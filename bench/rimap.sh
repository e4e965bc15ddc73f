#!/usr/bin/env bash
# The rimap scenario: uncached verifications through the daemon against a
# local IMAP server (dovecot, plain text on loopback), beside the floor: the
# same LOGIN on a new connection, done directly by credgated-rimap-floor. The
# two are measured alternately; the median of BENCH_RIMAP_ROUNDS runs counts.
# Prints a Markdown table; the figure to watch is the latency ratio.
#   bench/rimap.sh BUILD_DIR
set -euo pipefail
build=$1
secs=${BENCH_SECONDS:-3}
rounds=${BENCH_RIMAP_ROUNDS:-5}
cmake --build "$build" -j "$(nproc)" --target credgated credgated-load credgated-rimap-floor >/dev/null
daemon_bin=$PWD/$build/credgated/credgated
load_bin=$PWD/$build/bench/credgated-load
floor_bin=$PWD/$build/bench/credgated-rimap-floor

work=$(mktemp -d /tmp/cgbench-rimap.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do for _ in $(seq 500); do kill -0 "$p" 2>/dev/null || break; sleep 0.01; done; done
  rm -rf "$work"
}
trap cleanup EXIT

# Its login and auth processes run as other users and must reach base_dir.
chmod 0755 "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "bench:{PLAIN}Bench-Imap-1" >"$work/users"
cat >"$work/dovecot.conf" <<CONF
protocols = imap
base_dir = $work/base
state_dir = $work/state
log_path = $work/dovecot.log
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN $work/users
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$work/home/%u
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}
CONF
setsid /usr/sbin/dovecot -F -c "$work/dovecot.conf" >"$work/dovecot.out" 2>&1 &
pids="$pids $!"
for _ in $(seq 1000); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.01; done

run="$work/run"
"$daemon_bin" -a rimap -O "127.0.0.1/$port" -m "$run" -n 8 >/dev/null 2>&1
for _ in $(seq 1000); do [ -e "$run/mux" ] && break; sleep 0.01; done
pids="$pids $(cat "$run/credgated.pid")"

field() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, p, "="); if (p[1] == k) { print p[2]; exit } } }' <<<"$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$floor_bin" -P "$port" -u bench -p Bench-Imap-1 -c 1 -d 0.5 >/dev/null
"$load_bin" -S "$run/mux" -c 1 -N 20 -u bench -p Bench-Imap-1 >/dev/null
echo
echo "rimap (bench/rimap.sh): median of $rounds alternating runs of ${secs} s per side; floor: credgated-rimap-floor (the same LOGIN, directly)"
echo
echo "| scenario | daemon options | C | req/s | p50 µs | p99 µs | errors | floor req/s | floor p50 µs | floor p99 µs | p50 ÷ floor | req/s ÷ floor |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in 1 8; do
  d_rps=(); d_p50=(); d_p99=(); f_rps=(); f_p50=(); f_p99=(); errs=0
  for _ in $(seq "$rounds"); do
    out=$("$floor_bin" -P "$port" -u bench -p Bench-Imap-1 -c "$c" -d "$secs")
    f_rps+=("$(field rps "$out")"); f_p50+=("$(field p50_us "$out")"); f_p99+=("$(field p99_us "$out")")
    errs=$((errs + $(field errors "$out")))
    out=$("$load_bin" -S "$run/mux" -c "$c" -d "$secs" -u bench -p Bench-Imap-1)
    d_rps+=("$(field rps "$out")"); d_p50+=("$(field p50_us "$out")"); d_p99+=("$(field p99_us "$out")")
    errs=$((errs + $(field errors "$out")))
  done
  dr=$(printf '%s\n' "${d_rps[@]}" | median); d5=$(printf '%s\n' "${d_p50[@]}" | median)
  dp=$(printf '%s\n' "${d_p99[@]}" | median)
  fr=$(printf '%s\n' "${f_rps[@]}" | median); f5=$(printf '%s\n' "${f_p50[@]}" | median)
  fp=$(printf '%s\n' "${f_p99[@]}" | median)
  awk -v c="$c" -v dr="$dr" -v d5="$d5" -v dp="$dp" -v fr="$fr" -v f5="$f5" -v fp="$fp" -v e="$errs" 'BEGIN {
    printf "| rimap, no cache, local dovecot | `-n 8` | %d | %d | %d | %d | %d | %d | %d | %d | %.2f | %.2f |\n",
      c, dr, d5, dp, e, fr, f5, fp, (f5 > 0 ? d5 / f5 : 0), (fr > 0 ? dr / fr : 0) }'
done
