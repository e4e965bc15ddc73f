# shellcheck shell=bash
# What the benchmark scripts share; sourced by scripts/bench, scripts/bench-ldap
# and the scenario scripts in bench/. bench_name names the script in messages.
# CPU time in microseconds (each live process's run time from schedstat, in
# nanoseconds, plus the user and system ticks of its reaped children) and minor
# page faults of a process and all its descendants: "us faults".
tree_stat() {
  awk -v root="$1" -v hz="$hz" '
    NR == FNR { split($1, w, "/"); split($1, v, ":"); ns[w[3]] = v[2]; next }
    { l = $0; i = index(l, ") "); while ((j = index(substr(l, i + 2), ") ")) > 0) i += j + 1
      split(substr(l, i + 2), f, " "); pid = $1; pp[pid] = f[2]
      t[pid] = (f[14] + f[15]) * 1e6 / hz; fl[pid] = f[8] + f[9] }
    END { for (p in pp) { q = p; n = 0
            while (q != root && (q in pp) && q > 1 && n++ < 64) q = pp[q]
            if (q == root) { T += t[p] + ns[p] / 1000; F += fl[p] } }
          printf "%.0f %d\n", T, F }' \
    <(grep -H '' /proc/[0-9]*/schedstat 2>/dev/null) <(cat /proc/[0-9]*/stat 2>/dev/null)
}
# Steal ticks of the whole machine (time the host gave our CPUs to others).
steal_ticks() { awk '/^cpu / { print $9 + 0 }' /proc/stat; }
hz=$(getconf CLK_TCK)

# The CPUs of the servers and of the load generator: the first and the second
# half of the machine's, so the two never compete (BENCH_SERVER_CPUS and
# BENCH_LOAD_CPUS choose others). Sets server_cpus and load_cpus.
bench_split_cpus() {
  local n
  n=$(nproc)
  if [ "$n" -ge 4 ]; then
    server_cpus=${BENCH_SERVER_CPUS:-0-$(( n / 2 - 1 ))}
    load_cpus=${BENCH_LOAD_CPUS:-$(( n / 2 ))-$(( n - 1 ))}
  else
    server_cpus=${BENCH_SERVER_CPUS:-0-$(( n - 1 ))}
    load_cpus=${BENCH_LOAD_CPUS:-0-$(( n - 1 ))}
  fi
}
# The path of a library the dynamic linker knows (libnss_wrapper.so, say);
# ends the script when there is none. awk reads all: leaving early would end
# ldconfig by SIGPIPE, and with it the script.
bench_lib() {  # name
  local path
  path=$(ldconfig -p | awk -v l="$1" '$1 == l && !f { print $NF; f = 1 }')
  [ -n "$path" ] || { echo "${bench_name:-bench}: $1 not found" >&2; exit 1; }
  echo "$path"
}
wait_for() {  # path: polls up to 10 s
  for _ in $(seq 1000); do [ -e "$1" ] && return 0; sleep 0.01; done
  echo "${bench_name:-bench}: $1 did not appear" >&2; return 1
}
