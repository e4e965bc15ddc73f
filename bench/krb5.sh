#!/usr/bin/env bash
# The kerberos5 scenario: uncached verifications per second through the
# daemon against a KDC of its own on loopback, beside the floor (the same two
# library steps looped in one process, credgated-krb5-floor), with each side's
# CPU per verification (the KDC's is the same for both and counted for
# neither). The two are measured alternately; the median of
# BENCH_KRB5_ROUNDS runs counts.
# Prints a Markdown table.
#   bench/krb5.sh BUILD_DIR
set -euo pipefail
build=$1
secs=${BENCH_SECONDS:-3}
rounds=${BENCH_KRB5_ROUNDS:-5}
cmake --build "$build" -j "$(nproc)" --target credgated credgated-load credgated-krb5-floor >/dev/null
daemon_bin=$PWD/$build/credgated/credgated
load_bin=$PWD/$build/bench/credgated-load
floor_bin=$PWD/$build/bench/credgated-krb5-floor

# tree_stat, steal_ticks and hz
# shellcheck source=bench/cpu.sh
source "$(dirname "$0")/cpu.sh"
ncpu=$(nproc)

work=$(mktemp -d /tmp/cgbench-krb5.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do for _ in $(seq 500); do kill -0 "$p" 2>/dev/null || break; sleep 0.01; done; done
  rm -rf "$work"
}
trap cleanup EXIT

realm=CGBENCH.LOCAL
host=$(hostname | tr '[:upper:]' '[:lower:]')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/krb5.conf" <<CONF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
[realms]
  $realm = {
    kdc = 127.0.0.1:$port
  }
CONF
cat >"$work/kdc.conf" <<CONF
[kdcdefaults]
  kdc_ports = $port
  kdc_tcp_ports = $port
[realms]
  $realm = {
    database_name = $work/principal
    key_stash_file = $work/stash
    acl_file = $work/kadm5.acl
    supported_enctypes = aes256-cts-hmac-sha1-96:normal
  }
[logging]
  kdc = FILE:$work/kdc.log
CONF
export KRB5_CONFIG=$work/krb5.conf KRB5_KDC_PROFILE=$work/kdc.conf
export KRB5_KTNAME=FILE:$work/host.keytab KRB5RCACHEDIR=$work KRB5CCNAME=MEMORY:unused
kdb5_util -r "$realm" create -s -P cg-bench-master -W >/dev/null
kadmin.local -r "$realm" >/dev/null 2>&1 <<Q
addprinc -pw Bench-Kerberos-1 bench
addprinc -randkey host/$host
ktadd -k $work/host.keytab host/$host
Q
setsid /usr/sbin/krb5kdc -n -r "$realm" >"$work/kdc.out" 2>&1 &
pids="$pids $!"
for _ in $(seq 1000); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.01; done

run="$work/run"
"$daemon_bin" -a kerberos5 -m "$run" -n 8 >/dev/null 2>&1
for _ in $(seq 1000); do [ -e "$run/mux" ] && break; sleep 0.01; done
pids="$pids $(cat "$run/credgated.pid")"

field() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, p, "="); if (p[1] == k) { print p[2]; exit } } }' <<<"$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm both up once (the replay cache file, the KDC's database pages).
"$floor_bin" -u bench -p Bench-Kerberos-1 -c 1 -d 0.5 >/dev/null
"$load_bin" -S "$run/mux" -c 1 -N 20 -u bench -p Bench-Kerberos-1 -r "$realm" >/dev/null
echo
echo "kerberos5 (bench/krb5.sh): median of $rounds alternating runs of ${secs} s per side; floor: credgated-krb5-floor"
echo
echo "| scenario | daemon options | C | req/s | p99 µs | CPU µs/req | errors | floor req/s | floor p99 µs | floor CPU µs/req | req/s ÷ floor | p99 ÷ floor | CPU ÷ floor | host steal |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
dpid=$(cat "$run/credgated.pid")
for c in 1 8 64; do
  d_rps=(); d_p99=(); d_cpu=(); f_rps=(); f_p99=(); f_cpu=(); errs=0
  steal0=$(steal_ticks); t0=$(date +%s.%N)
  for _ in $(seq "$rounds"); do
    out=$("$floor_bin" -u bench -p Bench-Kerberos-1 -c "$c" -d "$secs")
    f_rps+=("$(field rps "$out")"); f_p99+=("$(field p99_us "$out")"); f_cpu+=("$(field cpu_us "$out")")
    errs=$((errs + $(field errors "$out")))
    b=$(tree_stat "$dpid")
    out=$("$load_bin" -S "$run/mux" -c "$c" -d "$secs" -u bench -p Bench-Kerberos-1 -r "$realm")
    a=$(tree_stat "$dpid")
    d_rps+=("$(field rps "$out")"); d_p99+=("$(field p99_us "$out")"); errs=$((errs + $(field errors "$out")))
    d_cpu+=("$(awk -v a="${a% *}" -v b="${b% *}" -v r="$(field requests "$out")" 'BEGIN { printf "%.1f", (a - b) / (r > 0 ? r : 1) }')")
  done
  steal1=$(steal_ticks); t1=$(date +%s.%N)
  dr=$(printf '%s\n' "${d_rps[@]}" | median); dp=$(printf '%s\n' "${d_p99[@]}" | median)
  du=$(printf '%s\n' "${d_cpu[@]}" | median); fu=$(printf '%s\n' "${f_cpu[@]}" | median)
  fr=$(printf '%s\n' "${f_rps[@]}" | median); fp=$(printf '%s\n' "${f_p99[@]}" | median)
  st=$(awk -v a="$steal0" -v b="$steal1" -v t0="$t0" -v t1="$t1" -v hz="$hz" -v n="$ncpu" \
    'BEGIN { printf "%.0f", 100 * (b - a) / ((t1 - t0) * hz * n) }')
  awk -v c="$c" -v dr="$dr" -v dp="$dp" -v du="$du" -v fr="$fr" -v fp="$fp" -v fu="$fu" -v e="$errs" -v st="$st" 'BEGIN {
    printf "| kerberos5, no cache, local KDC | `-n 8` | %d | %d | %d | %.0f | %d | %d | %d | %.0f | %.2f | %.2f | %.2f | %s%% |\n",
      c, dr, dp, du, e, fr, fp, fu, (fr > 0 ? dr / fr : 0), (fp > 0 ? dp / fp : 0), (fu > 0 ? du / fu : 0), st }'
done
