#!/usr/bin/env bash
# The guessing scenario: what wrong passwords cost the back end and the other
# users, with the daemon's settings file as shipped (dist/credgated-guard.conf)
# and with none. Two floods, each beside a legitimate user logging in uncached
# one request at a time:
#   stale  one client retrying one wrong password for one user, as a phone
#          with an old password does;
#   spray  GUESS_CLIENTS clients trying one password on each of 1000 users,
#          then the next password on all of them (every pair new); once more
#          with GUESS_WIDE clients, more than the daemon parks for one uid.
# Two back ends: shadow with yescrypt hashes (NSS wrapper files) and the ldap
# bind method against a local slapd. The checks that reach the back end are
# counted there: for shadow the NSS wrapper's own getspnam lines (its debug
# level 2, on the daemon's standard error, so the daemon runs with -d), for
# ldap slapd's BIND lines of the flood's user DNs (its -d 256 log). The
# legitimate user runs as another uid (nobody), and once more as the flood's
# own uid (one mail server's uid carrying every user). Beside them, cache hits
# of one user with and without the settings, each beside the floor.
# Prints Markdown tables. Run by scripts/bench (BENCH_ONLY="guessing").
#   bench/guess.sh BUILD_DIR
#   BENCH_SECONDS  each guessing row runs 5 times this long (default 2: 10 s)
#   BENCH_ROUNDS   alternating runs per side of the hit rows (default 3 here)
#   GUESS_CLIENTS  concurrent clients of the spray (default 32)
#   GUESS_WIDE     concurrent clients of the wide spray (default 256)
#   GUESS_BACKENDS "shadow ldap" (default)
#   GUESS_KEEP     when set, the work directory (logs of the daemons and slapd) stays
set -euo pipefail
build=$1
secs=$(awk -v s="${BENCH_SECONDS:-2}" 'BEGIN { print 5 * s }')
hit_secs=${BENCH_SECONDS:-2}
rounds=${BENCH_ROUNDS:-3}
spray_c=${GUESS_CLIENTS:-32}
wide_c=${GUESS_WIDE:-256}
cmake --build "$build" -j "$(nproc)" --target credgated credgated-load credgated-floor credgated-ldap-floor >/dev/null
daemon_bin=$PWD/$build/credgated/credgated
load_bin=$PWD/$build/bench/credgated-load
floor_bin=$PWD/$build/bench/credgated-floor
ldap_floor_bin=$PWD/$build/bench/credgated-ldap-floor
shipped=$PWD/dist/credgated-guard.conf
# The daemon reads its settings from a built-in path; each daemon here runs in
# a private mount namespace with a directory of ours bound over that one.
guard_file=$(sed -n 's/^#define CREDGATED_GUARD_FILE "\(.*\)"$/\1/p' "$build/generated/credgated_config.h")
guard_dir=${guard_file%/*}
[ -d "$guard_dir" ] || { echo "guess: $guard_dir does not exist" >&2; exit 1; }

# tree_stat, steal_ticks and hz
# shellcheck source=bench/cpu.sh
source "$(dirname "$0")/cpu.sh"
bench_name=guess
ncpu=$(nproc)
bench_split_cpus
nss_lib=$(bench_lib libnss_wrapper.so)

work=$(mktemp -d /tmp/cgbench-guess.XXXXXX)
# The legitimate client runs as nobody and must reach the socket.
chmod 0755 "$work"
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do for _ in $(seq 500); do kill -0 "$p" 2>/dev/null || break; sleep 0.01; done; done
  [ -n "${GUESS_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
export LDAPNOINIT=1

wait_gone() {  # pid
  for _ in $(seq 1000); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.01; done
  kill -KILL "$1" 2>/dev/null || true
}
field() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, p, "="); if (p[1] == k) { print p[2]; exit } } }' <<<"$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
steal_pct() {  # steal0 t0: the share of our CPUs' time stolen since
  awk -v a="$1" -v b="$(steal_ticks)" -v t0="$2" -v t1="$(date +%s.%N)" -v hz="$hz" -v n="$ncpu" \
    'BEGIN { printf "%.0f", 100 * (b - a) / ((t1 - t0) * hz * n) }'
}
loadavg() { cut -d ' ' -f 1 /proc/loadavg; }
on_load() { taskset -c "$load_cpus" "$@"; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# Settings directories: the shipped file, and none at all.
mkdir -p "$work/etc-shipped" "$work/etc-none"
cp "$shipped" "$work/etc-shipped/${guard_file##*/}"
# Starts a daemon in a namespace of its own with settings "shipped" or
# "none"; in the foreground with -d when the first argument is "fg"
# (standard error to LOG), detached otherwise. Prints the daemon's pid.
start_daemon() {  # fg|bg settings run-dir log env... -- daemon-args...
  local mode=$1 set=$2 run=$3 log=$4; shift 4
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  rm -rf "$run"
  local ns=(unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"'
    "$work/etc-$set" "$guard_dir" taskset -c "$server_cpus" "$daemon_bin")
  if [ "$mode" = fg ]; then
    # env, unshare, sh and taskset all exec, so $! is the daemon's pid.
    env "${envs[@]}" "${ns[@]}" -d "$@" >/dev/null 2>"$log" &
    echo $!
  else
    env "${envs[@]}" "${ns[@]}" "$@" >/dev/null 2>"$log"
    cat "$run/credgated.pid"
  fi
}

# ---------------------------------------------------------------- back ends
# Accounts user00000 .. : the spray's are 0 to 999 ("user00..."); the stale
# client's is the last; the legitimate user walks others, each login on a
# service name of its own run, so that none is answered from the cache.
setup_shadow() {
  local d="$work/shadow" h
  mkdir -p "$d"
  h=$("$load_bin" -H '$y$' pw)
  awk 'BEGIN { for (i = 0; i < 2000; i++) printf "user%05d:x:%d:5000:u:/nonexistent:/bin/false\n", i, 5000 + i }' >"$d/passwd"
  awk -v h="$h" 'BEGIN { for (i = 0; i < 2000; i++) printf "user%05d:%s:19000::::::\n", i, h }' >"$d/shadow"
  echo "bench:x:5000:" >"$d/group"
  stale_user=user01999; legit_fmt='user01%03d'; legit_n=900
  mech_env=(LD_PRELOAD="$nss_lib" NSS_WRAPPER_PASSWD="$d/passwd" NSS_WRAPPER_GROUP="$d/group"
    NSS_WRAPPER_SHADOW="$d/shadow" NSS_WRAPPER_DEBUGLEVEL=2)
  mech_args=(-a shadow)
}
setup_ldap() {
  local d="$work/ldap" reader_dn="cn=reader,dc=example,dc=com" reader_pw port s
  mkdir -p "$d/db"
  reader_pw=$(od -A n -N 12 -t x1 /dev/urandom | tr -d ' \n')
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  {
    for s in core cosine nis inetorgperson; do echo "include /etc/ldap/schema/$s.schema"; done
    echo "modulepath /usr/lib/ldap"
    echo "moduleload back_mdb"
    echo "pidfile $d/slapd.pid"
    echo "database mdb"
    echo "maxsize 104857600"
    echo 'suffix "dc=example,dc=com"'
    echo "directory $d/db"
    printf 'access to attrs=userPassword\n  by dn.exact="%s" read\n  by anonymous auth\n  by * none\n' "$reader_dn"
    printf 'access to *\n  by * read\n'
    echo "index objectClass eq"
    echo "index uid eq"
  } >"$d/slapd.conf"
  "$ldap_floor_bin" -L 20000 -D "$reader_dn" -w "$reader_pw" >"$d/data.ldif"
  slapadd -q -f "$d/slapd.conf" -l "$d/data.ldif"
  # -d 256: one line per operation, the directory's own count of binds.
  taskset -c "$server_cpus" slapd -h "ldap://127.0.0.1:$port/" -f "$d/slapd.conf" -d 256 >"$d/slapd.log" 2>&1 &
  pids="$pids $!"
  for _ in $(seq 1000); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.01; done
  printf 'ldap_servers: ldap://127.0.0.1:%s/\nldap_bind_dn: %s\nldap_bind_pw: %s\nldap_search_base: dc=example,dc=com\n' \
    "$port" "$reader_dn" "$reader_pw" >"$d/ldap.conf"
  chmod 600 "$d/ldap.conf"
  stale_user=user19999; legit_fmt='user1%04d'; legit_n=9000
  mech_env=()
  mech_args=(-a ldap -O "$d/ldap.conf")
}
# Checks of the flood's users seen by the back end so far: "spray stale".
backend_checks() {  # backend daemon-log
  local f pat
  if [ "$1" = shadow ]; then f=$2; pat='getspnam: Lookup user '; else f=$work/ldap/slapd.log; pat='BIND dn="uid='; fi
  awk -v p="$pat" -v s="$stale_user" '
    { i = index($0, p); if (!i) next; u = substr($0, i + length(p), 9)
      if (u ~ /^user00[0-9][0-9][0-9]$/) spray++; else if (u == s) stale++ }
    END { printf "%d %d\n", spray, stale }' "$f"
}

# ---------------------------------------------------------------- guessing rows
guess_rows=()
service_no=0
# One row: the flood (if any) and the legitimate client side by side.
guess_row() {  # backend settings flood flood-clients legit-uid daemon-log sock
  local be=$1 set=$2 flood=$3 fc=$4 luid=$5 log=$6 sock=$7
  local fout="$work/flood.out" lout b a steal0 t0 fpid="" la
  service_no=$(( service_no + 1 ))
  b=$(backend_checks "$be" "$log")
  la=$(loadavg); steal0=$(steal_ticks); t0=$(date +%s.%N)
  : >"$fout"
  case $flood in
    stale) on_load "$load_bin" -S "$sock" -c 1 -d "$secs" -u "$stale_user" -p old-password -e NO >"$fout" &
      fpid=$! ;;
    # Passwords of this row's own, so that no pair repeats an earlier row's.
    spray) on_load "$load_bin" -S "$sock" -c "$fc" -d "$secs" -U 1000 -R 100 -u 'user%05d' -p "guess$service_no-%d" -e NO >"$fout" &
      fpid=$! ;;
  esac
  local lcmd=(taskset -c "$load_cpus" "$load_bin" -S "$sock" -c 1 -d "$secs" -U "$legit_n" -u "$legit_fmt" -p pw -s "legit$service_no")
  if [ "$luid" = nobody ]; then lout=$(as_nobody "${lcmd[@]}"); else lout=$("${lcmd[@]}"); fi
  [ -z "$fpid" ] || wait "$fpid"
  a=$(backend_checks "$be" "$log")
  local st; st=$(steal_pct "$steal0" "$t0")
  local fo; fo=$(cat "$fout")
  [ -z "${BENCH_DEBUG:-}" ] || printf 'flood: %s\nlegit: %s\n' "$fo" "$lout" >&2
  local checks fsecs
  if [ "$flood" = stale ]; then checks=$(( ${a#* } - ${b#* } )); else checks=$(( ${a% *} - ${b% *} )); fi
  fsecs=$(field seconds "$fo"); fsecs=${fsecs:-0}
  if [ "$flood" = none ]; then alone_p99[$be.$set]=$(field p99_us "$lout"); fi
  guess_rows+=("$(awk -v be="$be" -v set="$set" -v fl="$flood" -v fc="$fc" \
    -v freq="$(field requests "$fo")" -v ferr="$(field errors "$fo")" -v n="$checks" -v fs="$fsecs" -v lu="$luid" \
    -v lrps="$(field rps "$lout")" -v l50="$(field p50_us "$lout")" -v l99="$(field p99_us "$lout")" \
    -v lerr="$(field errors "$lout")" -v a99="${alone_p99[$be.$set]:-0}" -v st="$st" -v la="$la" 'BEGIN {
      name["none"] = "none (the legitimate user alone)"; name["stale"] = "one stale password, 1 client"
      name["spray"] = sprintf("spray over 1000 users, %d clients", fc)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %d | %d | %d | %s | %d | %s%% | %s |", be, set, name[fl],
        (fl == "none" || fs <= 0 ? "-" : sprintf("%.1f", freq / fs)), (fl == "none" ? "-" : ferr + 0),
        (fl == "none" ? "-" : n), (fl == "none" || fs <= 0 ? "-" : sprintf("%.2f", n / fs)), lu,
        lrps, l50, l99, (a99 > 0 ? sprintf("%.2f", l99 / a99) : "-"), lerr, st, la }')")
}
declare -A alone_p99
guess_backend() {  # backend settings
  local be=$1 set=$2 run="$work/run-$1-$2" log="$work/daemon-$1-$2.log" pid
  echo "  guessing: $be, settings $set" >&2
  # -s 1: 18 entries, so the legitimate user's logins are never answered from
  # the cache (the negative cache is a table of its own, not sized by -s).
  pid=$(start_daemon fg "$set" "$run" "$log" "${mech_env[@]}" -- "${mech_args[@]}" -c -s 1 -l -n 5 -m "$run")
  pids="$pids $pid"
  wait_for "$run/mux"
  # Every serving process makes its first check before the clock starts.
  on_load "$load_bin" -S "$run/mux" -c 5 -N 20 -U "$legit_n" -u "$legit_fmt" -p pw -s warm >/dev/null
  guess_row "$be" "$set" none 0 nobody "$log" "$run/mux"
  guess_row "$be" "$set" stale 1 nobody "$log" "$run/mux"
  guess_row "$be" "$set" spray "$spray_c" nobody "$log" "$run/mux"
  guess_row "$be" "$set" spray "$spray_c" root "$log" "$run/mux"
  guess_row "$be" "$set" spray "$wide_c" nobody "$log" "$run/mux"
  kill -TERM "$pid"; wait_gone "$pid"
}

# ---------------------------------------------------------------- hit rows
# Cache hits of one user, the daemon (shadow, -c -l -n 5) with each settings
# file beside the floor (-n 5 -l), alternated; medians of the runs.
hit_rows=()
hit_scenario() {  # settings
  local set=$1 run="$work/hrun-$1" fdir="$work/hfloor" pid fpid c
  echo "  guessing: cache hits, settings $set" >&2
  # No debug level here: the hit path as it runs in service.
  local envs=("${mech_env[@]}"); envs=("${envs[@]/NSS_WRAPPER_DEBUGLEVEL=2/NSS_WRAPPER_DEBUGLEVEL=0}")
  pid=$(start_daemon bg "$set" "$run" /dev/null "${envs[@]}" -- -a shadow -c -l -n 5 -m "$run"); pids="$pids $pid"
  rm -rf "$fdir"; mkdir -p "$fdir"
  taskset -c "$server_cpus" "$floor_bin" -m "$fdir" -n 5 -l >/dev/null 2>&1 &
  fpid=$!; pids="$pids $fpid"
  wait_for "$run/mux"; wait_for "$fdir/mux"
  "$load_bin" -S "$run/mux" -c 1 -N 1 -u user01950 -p pw >/dev/null
  for c in 8 64; do
    local d=() dp=() f=() fp=() la steal0 t0 out fout
    la=$(loadavg); steal0=$(steal_ticks); t0=$(date +%s.%N)
    for _ in $(seq "$rounds"); do
      fout=$(on_load "$load_bin" -S "$fdir/mux" -c "$c" -d "$hit_secs" -u user01950 -p pw)
      out=$(on_load "$load_bin" -S "$run/mux" -c "$c" -d "$hit_secs" -u user01950 -p pw)
      d+=("$(field rps "$out")"); dp+=("$(field p99_us "$out")"); f+=("$(field rps "$fout")"); fp+=("$(field p99_us "$fout")")
      [ "$(field errors "$out")" = 0 ] || echo "guess: hit errors: $out" >&2
    done
    hit_rows+=("$(awk -v set="$set" -v c="$c" -v r="$(median "${d[@]}")" -v p="$(median "${dp[@]}")" \
      -v fr="$(median "${f[@]}")" -v fp="$(median "${fp[@]}")" -v st="$(steal_pct "$steal0" "$t0")" -v la="$la" 'BEGIN {
      printf "| %s | %d | %d | %d | %d | %d | %s | %s%% | %s |", set, c, r, p, fr, fp,
        (fr > 0 ? sprintf("%.2f", r / fr) : "-"), st, la }')")
  done
  kill -TERM "$pid" "$fpid"; wait_gone "$pid"; wait_gone "$fpid"
}

for be in ${GUESS_BACKENDS:-shadow ldap}; do
  "setup_$be"
  guess_backend "$be" none
  guess_backend "$be" shipped
  if [ "$be" = shadow ]; then hit_scenario none; hit_scenario shipped; fi
done

echo
echo "Guessing ($(date -u +%Y-%m-%d), bench/guess.sh): $ncpu cores, servers on CPUs $server_cpus, load on CPUs $load_cpus; the daemon \`-c -s 1 -l -n 5 -d\`; settings: the shipped dist/credgated-guard.conf or none; each row ${secs} s, the flood and the legitimate user (one client, uncached logins, a uid of its own or the flood's) side by side; back-end checks of the flood's users counted at the back end"
echo
echo "| back end | settings | flood | flood req/s | flood errors | back-end checks | back-end checks/s | legitimate uid | legitimate req/s | legitimate p50 µs | legitimate p99 µs | p99 ÷ alone | legitimate errors | host steal | load average |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${guess_rows[@]}"
if [ ${#hit_rows[@]} -gt 0 ]; then
  echo
  echo "Cache hits of one user beside the floor (\`credgated-floor -n 5 -l\`), the daemon \`-a shadow -c -l -n 5\` with each settings file; medians of $rounds alternating runs of ${hit_secs} s"
  echo
  echo "| settings | C | req/s | p99 µs | floor req/s | floor p99 µs | req/s ÷ floor | host steal | load average |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${hit_rows[@]}"
fi
