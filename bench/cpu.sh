# shellcheck shell=bash
# Sourced by scripts/bench, bench/krb5.sh and scripts/bench-ldap.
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
