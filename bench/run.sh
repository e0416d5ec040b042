#!/usr/bin/env bash
# Builds the Release program and the floor programs, then prints, against
# the floors, the instructions of one found lookup (callgrind, a count that
# repeats on a busy machine) and the wall time of a lookup and of a 64 MiB
# line (hyperfine, ratio of medians); then the program's peak resident
# memory with a short and with a 64 MiB line.
# Usage: bench/run.sh [--quick]   (--quick: fewer timed runs, in one round)
# Needs valgrind and hyperfine (apt-get install valgrind hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=100 rounds=5 long_runs=15
if [ "${1:-}" = "--quick" ]; then runs=20 rounds=1 long_runs=3; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fail MESSAGE [LOG]: stops the benchmark with MESSAGE and what LOG holds.
fail() {
  echo "bench: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then cat "$2" >&2; fi
  exit 1
}

cmake --preset bench >"$work/build.log" 2>&1 || fail "configuring the bench build failed:" "$work/build.log"
cmake --build --preset bench >"$work/build.log" 2>&1 || fail "the bench build failed:" "$work/build.log"
program=$PWD/build/bench/phonebook
floor=$PWD/build/bench/bench/floor_lookup
read_loop=$PWD/build/bench/bench/floor_read
peak_rss=$PWD/build/bench/bench/peak_rss
with_stdin=$PWD/build/bench/bench/with_stdin

printf 'Fennow\r\n' >"$work/found"
{ printf 'Fennow'; head -c $((64 * 1024 * 1024)) /dev/zero | tr '\0' x; } >"$work/line64"

# number WHAT VALUE: VALUE, which must be a positive number; WHAT names it.
number() {
  [[ $2 =~ ^[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$ ]] && awk -v v="$2" 'BEGIN { exit !(v > 0) }' ||
    fail "$1 is not a positive number: '$2'"
  printf '%s' "$2"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# instructions LOCALE PROGRAM: instructions for one found lookup.
instructions() {
  LC_ALL=$1 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$2" <"$work/found" \
    >/dev/null 2>"$work/valgrind.log" || fail "valgrind failed on $2 in locale $1:" "$work/valgrind.log"
  number "instructions of $2 in locale $1" \
    "$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/valgrind.log")"
}

# median_pair A B RUNS: the median wall times of commands A and B (seconds)
# from one hyperfine run that times both, without a shell in between.
median_pair() {
  rm -f "$work/times.csv"
  hyperfine -N --style none --warmup 10 --runs "$3" --export-csv "$work/times.csv" "$1" "$2" \
    >/dev/null 2>"$work/hyperfine.log" || fail "hyperfine failed timing $1 and $2:" "$work/hyperfine.log"
  local a b
  a=$(awk -F, 'NR == 2 { print $4 }' "$work/times.csv")
  b=$(awk -F, 'NR == 3 { print $4 }' "$work/times.csv")
  a=$(number "median time of $1" "$a")
  b=$(number "median time of $2" "$b")
  echo "$a $b"
}

# Read whole, so that no reader leaves a pipe early.
locales=$(locale -a 2>/dev/null || true)
english=en_US.UTF-8
grep -qix 'en_US\.utf-\?8' <<<"$locales" || english=""

echo "Instructions per found lookup (callgrind)"
printf '  %-12s %12s %12s %8s\n' locale program floor ratio
for loc in C C.UTF-8 $english; do
  p=$(instructions "$loc" "$program")
  f=$(instructions "$loc" "$floor")
  printf '  %-12s %12s %12s %8s\n' "$loc" "$p" "$f" "$(ratio "$p" "$f")"
done
[ -n "$english" ] || echo "  (en_US.UTF-8 is not installed: locale-gen it to measure it)"

# rounds INPUT FLOOR RUNS: times the program and FLOOR on INPUT in $rounds
# rounds of RUNS runs each and prints each round and the median ratio.
rounds() {
  local round pair p f ratios=()
  printf '  %-6s %12s %12s %8s\n' round program floor ratio
  for round in $(seq 1 "$rounds"); do
    # Alternate which command runs first, so neither always has the warm
    # start. (Each pair is taken whole first, so that a failed measurement
    # stops here.)
    if [ $((round % 2)) -eq 1 ]; then
      pair=$(median_pair "$with_stdin $1 $program" "$with_stdin $1 $2" "$3")
      read -r p f <<<"$pair"
    else
      pair=$(median_pair "$with_stdin $1 $2" "$with_stdin $1 $program" "$3")
      read -r f p <<<"$pair"
    fi
    ratios+=("$(ratio "$p" "$f")")
    printf '  %-6s %10.3fms %10.3fms %8s\n' "$round" "$(ratio "$p" 0.001)" "$(ratio "$f" 0.001)" \
      "${ratios[-1]}"
  done
  printf '  median ratio %s\n' "$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
}

echo
echo "Wall time per found lookup, C.UTF-8 (hyperfine, median of $runs runs, $rounds rounds)"
LC_ALL=C.UTF-8 rounds "$work/found" "$floor" "$runs"

echo
echo "Wall time to discard a 64 MiB line against a bare 256-byte read loop" \
  "(median of $long_runs runs, $rounds rounds)"
rounds "$work/line64" "$read_loop" "$long_runs"

echo
# least_rss INPUT: the least peak resident KiB of 15 runs on INPUT. One run's
# figure varies with where the loader happens to place things, alike for
# every input; the least is what the program itself needs.
least_rss() {
  local least="" kib
  for _ in $(seq 15); do
    kib=$("$peak_rss" "$1" "$program") || fail "the program failed on $1 under peak_rss"
    kib=$(number "peak memory on $1" "$kib")
    if [ -z "$least" ] || [ "$kib" -lt "$least" ]; then least=$kib; fi
  done
  echo "$least"
}

echo "Peak resident memory (least of 15 runs)"
small=$(least_rss "$work/found")
large=$(least_rss "$work/line64")
printf '  one line %d KiB, 64 MiB line %d KiB, difference %d KiB\n' "$small" "$large" \
  $((large - small))
