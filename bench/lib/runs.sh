# Sourced by the benchmarks: the figures of repeated runs, and the machine's load beside them.
# Each timing function of a benchmark gives the seconds of every run on one line ("1.2 1.1 1.3");
# these turn such a line into its figures.
runs_min() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | head -n 1; }
runs_max() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | tail -n 1; }
runs_median() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# "min / median / max" of a line of runs, in seconds with three decimals.
runs_spread() {
  printf '%.3f / %.3f / %.3f' "$(runs_min "$1")" "$(runs_median "$1")" "$(runs_max "$1")"
}
# The load averages over 1, 5 and 15 minutes, and how many processors share them.
machine_load() { printf '%s (%s cores)' "$(cut -d ' ' -f 1-3 /proc/loadavg)" "$(nproc)"; }
# first_free_port FROM: the first loopback port from FROM on which nothing listens.
first_free_port() {
  local port="$1"
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
  done
  echo "$port"
}
