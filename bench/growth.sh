#!/usr/bin/env bash
# How the cost grows with the users.
#   Cache hits with 10^3 .. 10^6 distinct cached logins, the table sized (-s)
#   for as many entries and for twice as many (GROWTH_ROOM), beside the floor: the logins are one account on
#   GROWTH_HIT_SIZES distinct service names (the cache's key holds user, realm,
#   service and password alike, so a distinct service is a distinct entry), on
#   a traditional DES crypt hash so that filling 10^6 entries takes seconds.
#   Each row has its hit ratio (from the cache file's counters over the
#   measured runs): 6-entry slots may evict before the table is full.
#   Uncached getpwent and shadow with 10^3 .. 10^5 accounts of the NSS
#   wrapper (which searches its files linearly) on a $1$ hash, beside the floor
#   server making the same calls (credgated-backend-floor -S).
# Prints Markdown tables. Run by scripts/bench (BENCH_ONLY="growth").
#   bench/growth.sh BUILD_DIR
#   BENCH_SECONDS (default 2), BENCH_ROUNDS (alternating runs per side, default 3 here)
#   GROWTH_HIT_SIZES (default "1000 10000 100000 1000000"),
#   GROWTH_ACCOUNT_SIZES (default "1000 10000 100000"), GROWTH_CLIENTS (default "8 64"),
#   GROWTH_ROOM (entries the table holds per cached login, default "1 2")
set -euo pipefail
build=$1
secs=${BENCH_SECONDS:-2}
rounds=${BENCH_ROUNDS:-3}
cmake --build "$build" -j "$(nproc)" --target credgated credgated-load credgated-floor credgated-backend-floor >/dev/null
daemon_bin=$PWD/$build/credgated/credgated
load_bin=$PWD/$build/bench/credgated-load
floor_bin=$PWD/$build/bench/credgated-floor
backend_bin=$PWD/$build/bench/credgated-backend-floor

# tree_stat, steal_ticks and hz
# shellcheck source=bench/cpu.sh
source "$(dirname "$0")/cpu.sh"
bench_name=growth
ncpu=$(nproc)
bench_split_cpus
nss_lib=$(bench_lib libnss_wrapper.so)

work=$(mktemp -d /tmp/cgbench-growth.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do for _ in $(seq 500); do kill -0 "$p" 2>/dev/null || break; sleep 0.01; done; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_gone() {  # pid
  for _ in $(seq 1000); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.01; done
  kill -KILL "$1" 2>/dev/null || true
}
field() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, p, "="); if (p[1] == k) { print p[2]; exit } } }' <<<"$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
steal_pct() {  # steal0 t0
  awk -v a="$1" -v b="$(steal_ticks)" -v t0="$2" -v t1="$(date +%s.%N)" -v hz="$hz" -v n="$ncpu" \
    'BEGIN { printf "%.0f", 100 * (b - a) / ((t1 - t0) * hz * n) }'
}
loadavg() { cut -d ' ' -f 1 /proc/loadavg; }
on_load() { taskset -c "$load_cpus" "$@"; }
# hits and lookups of the cache header
counters() { od -A n -t u4 -j 64 -N 16 "$1" | awk '{ print $1, $4 }'; }
# One measured run; prints the load line with cpu_us (server CPU per request).
measure() {  # root-pid socket load-args...
  local root=$1 sock=$2; shift 2
  local b a out
  b=$(tree_stat "$root")
  out=$(on_load "$load_bin" -S "$sock" "$@")
  a=$(tree_stat "$root")
  awk -v out="$out" -v b="${b% *}" -v a="${a% *}" 'BEGIN {
    n = split(out, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    r = v["requests"] > 0 ? v["requests"] : 1; printf "%s cpu_us=%.1f\n", out, (a - b) / r }'
}

# ---------------------------------------------------------------- cache hits
mkdir -p "$work/one"
printf 'bench:%s:4999:5000:bench:/nonexistent:/bin/false\n' "$(perl -e 'print crypt("bench", "cg")')" >"$work/one/passwd"
echo "bench:x:5000:" >"$work/one/group"; : >"$work/one/shadow"
hit_rows=()
for n in ${GROWTH_HIT_SIZES:-1000 10000 100000 1000000}; do
for room in ${GROWTH_ROOM:-1 2}; do
  # Room for room * n entries of 96 bytes.
  kb=$(( (n * room * 96 + 1023) / 1024 ))
  run="$work/hrun"; fdir="$work/hfloor"
  echo "  growth: cache hits, $n logins (-s $kb)" >&2
  rm -rf "$run" "$fdir"; mkdir -p "$fdir"
  env LD_PRELOAD="$nss_lib" NSS_WRAPPER_PASSWD="$work/one/passwd" NSS_WRAPPER_GROUP="$work/one/group" \
    NSS_WRAPPER_SHADOW="$work/one/shadow" taskset -c "$server_cpus" \
    "$daemon_bin" -a getpwent -c -l -n 5 -s "$kb" -m "$run" >/dev/null 2>&1
  pid=$(cat "$run/credgated.pid"); pids="$pids $pid"
  taskset -c "$server_cpus" "$floor_bin" -m "$fdir" -n 5 -l >/dev/null 2>&1 &
  fpid=$!; pids="$pids $fpid"
  wait_for "$run/mux"; wait_for "$fdir/mux"
  largs=(-U "$n" -u bench -p bench -s 'svc%07d')
  # The fill: every login once, from the first.
  fill=$(on_load "$load_bin" -S "$run/mux" -c 16 -N "$n" "${largs[@]}")
  [ "$(field errors "$fill")" = 0 ] || echo "growth: fill errors: $fill" >&2
  size=$(stat -c %s "$run/cache.mmap")
  for c in ${GROWTH_CLIENTS:-8 64}; do
    d=(); dp=(); du=(); f=(); fp=(); fu=(); hits=0; lookups=0
    la=$(loadavg); steal0=$(steal_ticks); t0=$(date +%s.%N)
    for _ in $(seq "$rounds"); do
      fout=$(measure "$fpid" "$fdir/mux" -c "$c" -d "$secs" "${largs[@]}")
      before=$(counters "$run/cache.mmap")
      out=$(measure "$pid" "$run/mux" -c "$c" -d "$secs" "${largs[@]}")
      after=$(counters "$run/cache.mmap")
      hits=$(( hits + ${after% *} - ${before% *} )); lookups=$(( lookups + ${after#* } - ${before#* } ))
      d+=("$(field rps "$out")"); dp+=("$(field p99_us "$out")"); du+=("$(field cpu_us "$out")")
      f+=("$(field rps "$fout")"); fp+=("$(field p99_us "$fout")"); fu+=("$(field cpu_us "$fout")")
      [ -z "${BENCH_DEBUG:-}" ] || printf 'daemon: %s\nfloor: %s\n' "$out" "$fout" >&2
    done
    hit_rows+=("$(awk -v n="$n" -v kb="$kb" -v sz="$size" -v c="$c" -v r="$(median "${d[@]}")" \
      -v p="$(median "${dp[@]}")" -v u="$(median "${du[@]}")" -v fr="$(median "${f[@]}")" \
      -v fp="$(median "${fp[@]}")" -v fu="$(median "${fu[@]}")" -v h="$hits" -v l="$lookups" \
      -v st="$(steal_pct "$steal0" "$t0")" -v la="$la" 'BEGIN {
      printf "| %d | %d | %.1f | %d | %s | %d | %d | %.1f | %d | %d | %.1f | %s | %s | %s%% | %s |", n, kb, sz / 1048576, c,
        (l > 0 ? sprintf("%.1f%%", 100 * h / l) : "-"), r, p, u, fr, fp, fu,
        (fr > 0 ? sprintf("%.2f", r / fr) : "-"), (fu > 0 ? sprintf("%.2f", u / fu) : "-"), st, la }')")
  done
  kill -TERM "$pid" "$fpid"; wait_gone "$pid"; wait_gone "$fpid"
done
done

# ---------------------------------------------------------------- uncached lookups
acct_rows=()
h=$("$load_bin" -H '$1$' pw)
for n in ${GROWTH_ACCOUNT_SIZES:-1000 10000 100000}; do
  for mech in getpwent shadow; do
    dir="$work/acc-$mech-$n"; mkdir -p "$dir"
    if [ $mech = getpwent ]; then
      awk -v h="$h" -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "user%05d:%s:%d:5000:u:/nonexistent:/bin/false\n", i, h, 5000 + i }' >"$dir/passwd"
      : >"$dir/shadow"
    else
      awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "user%05d:x:%d:5000:u:/nonexistent:/bin/false\n", i, 5000 + i }' >"$dir/passwd"
      awk -v h="$h" -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "user%05d:%s:19000::::::\n", i, h }' >"$dir/shadow"
    fi
    echo "bench:x:5000:" >"$dir/group"
    envs=(LD_PRELOAD="$nss_lib" NSS_WRAPPER_PASSWD="$dir/passwd" NSS_WRAPPER_GROUP="$dir/group" NSS_WRAPPER_SHADOW="$dir/shadow")
    run="$work/urun"; fdir="$work/ufloor"
    echo "  growth: uncached $mech, $n accounts" >&2
    rm -rf "$run" "$fdir"; mkdir -p "$fdir"
    env "${envs[@]}" taskset -c "$server_cpus" "$daemon_bin" -a "$mech" -l -n 5 -m "$run" >/dev/null 2>&1
    pid=$(cat "$run/credgated.pid"); pids="$pids $pid"
    env "${envs[@]}" taskset -c "$server_cpus" "$backend_bin" -S "$fdir" -m "$mech" -n 5 -l >/dev/null 2>&1 &
    fpid=$!; pids="$pids $fpid"
    wait_for "$run/mux"; wait_for "$fdir/mux"
    largs=(-U "$n" -u 'user%05d' -p pw)
    # Every serving process reads the files once before the clock starts.
    on_load "$load_bin" -S "$run/mux" -c 5 -N 50 "${largs[@]}" >/dev/null
    on_load "$load_bin" -S "$fdir/mux" -c 5 -N 50 "${largs[@]}" >/dev/null
    for c in 8; do
      d=(); dp=(); du=(); f=(); fp=(); fu=(); errs=0
      la=$(loadavg); steal0=$(steal_ticks); t0=$(date +%s.%N)
      for _ in $(seq "$rounds"); do
        fout=$(measure "$fpid" "$fdir/mux" -c "$c" -d "$secs" "${largs[@]}")
        out=$(measure "$pid" "$run/mux" -c "$c" -d "$secs" "${largs[@]}")
        errs=$(( errs + $(field errors "$out") + $(field errors "$fout") ))
        d+=("$(field rps "$out")"); dp+=("$(field p99_us "$out")"); du+=("$(field cpu_us "$out")")
        f+=("$(field rps "$fout")"); fp+=("$(field p99_us "$fout")"); fu+=("$(field cpu_us "$fout")")
      done
      acct_rows+=("$(awk -v m="$mech" -v n="$n" -v c="$c" -v r="$(median "${d[@]}")" -v p="$(median "${dp[@]}")" \
        -v u="$(median "${du[@]}")" -v fr="$(median "${f[@]}")" -v fp="$(median "${fp[@]}")" -v fu="$(median "${fu[@]}")" \
        -v e="$errs" -v st="$(steal_pct "$steal0" "$t0")" -v la="$la" 'BEGIN {
        printf "| %s | %d | %d | %d | %d | %.0f | %d | %d | %.0f | %s | %s | %d | %s%% | %s |", m, n, c, r, p, u, fr, fp, fu,
          (fr > 0 ? sprintf("%.2f", r / fr) : "-"), (fu > 0 ? sprintf("%.2f", u / fu) : "-"), e, st, la }')")
    done
    kill -TERM "$pid" "$fpid"; wait_gone "$pid"; wait_gone "$fpid"
  done
done

echo
echo "How the cost grows ($(date -u +%Y-%m-%d), bench/growth.sh): $ncpu cores, servers on CPUs $server_cpus, load on CPUs $load_cpus; medians of $rounds alternating runs of ${secs} s per side"
echo
echo "Cache hits, \`-a getpwent -c -l -n 5 -s KB\` beside \`credgated-floor -n 5 -l\`; the logins walked in turn from a random one, all cached once before the runs:"
echo
echo "| cached logins | -s KB | cache file MiB | C | hit ratio | req/s | p99 µs | CPU µs/req | floor req/s | floor p99 µs | floor CPU µs/req | req/s ÷ floor | CPU ÷ floor | host steal | load average |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${hit_rows[@]}"
echo
echo "Uncached checks, \`-l -n 5\`, accounts in the NSS wrapper's files (searched linearly), \$1\$ hash, beside \`credgated-backend-floor -S -n 5 -l\` making the same calls:"
echo
echo "| mechanism | accounts | C | req/s | p99 µs | CPU µs/req | floor req/s | floor p99 µs | floor CPU µs/req | req/s ÷ floor | CPU ÷ floor | errors | host steal | load average |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${acct_rows[@]}"
