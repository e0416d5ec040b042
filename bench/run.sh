#!/usr/bin/env bash
# Builds the Release program and the floor programs, then prints, side by
# side, what one lookup and one endless line cost against the floor:
# instructions (callgrind, a count that repeats on a busy machine), wall
# time (hyperfine, ratio of medians), and peak resident memory.
# Usage: bench/run.sh [--quick]   (--quick: fewer timed runs)
# Needs valgrind and hyperfine (apt-get install valgrind hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=100 rounds=5 long_runs=15
if [ "${1:-}" = "--quick" ]; then runs=20 rounds=1 long_runs=3; fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
program=$PWD/build/bench/phonebook
floor=$PWD/build/bench/bench/floor_lookup
read_loop=$PWD/build/bench/bench/floor_read
peak_rss=$PWD/build/bench/bench/peak_rss
with_stdin=$PWD/build/bench/bench/with_stdin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'Fennow\r\n' >"$work/found"
{ printf 'Fennow'; head -c $((64 * 1024 * 1024)) /dev/zero | tr '\0' x; } >"$work/line64"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# instructions LOCALE PROGRAM: instructions for one found lookup.
instructions() {
  LC_ALL=$1 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$2" <"$work/found" 2>&1 \
    >/dev/null | sed -n 's/.*Collected : //p'
}

# median_pair A B RUNS: the median wall times of commands A and B (seconds)
# from one hyperfine run that times both, without a shell in between.
median_pair() {
  hyperfine -N --style none --warmup 10 --runs "$3" --export-csv "$work/times.csv" "$1" "$2" \
    >/dev/null 2>&1
  awk -F, 'NR == 2 { a = $4 } NR == 3 { b = $4 } END { print a, b }' "$work/times.csv"
}

english=en_US.UTF-8
locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$' || english=""

echo "Instructions per found lookup (callgrind)"
printf '  %-12s %12s %12s %8s\n' locale program floor ratio
for loc in C C.UTF-8 $english; do
  p=$(instructions "$loc" "$program")
  f=$(instructions "$loc" "$floor")
  printf '  %-12s %12s %12s %8s\n' "$loc" "$p" "$f" "$(ratio "$p" "$f")"
done
[ -n "$english" ] || echo "  (en_US.UTF-8 is not installed: locale-gen it to measure it)"

echo
echo "Wall time per found lookup, C.UTF-8 (hyperfine, median of $runs runs, $rounds rounds)"
printf '  %-6s %12s %12s %8s\n' round program floor ratio
ratios=()
for round in $(seq 1 "$rounds"); do
  # Alternate which command runs first, so neither always has the warm start.
  if [ $((round % 2)) -eq 1 ]; then
    read -r p f < <(LC_ALL=C.UTF-8 median_pair "$with_stdin $work/found $program" \
      "$with_stdin $work/found $floor" "$runs")
  else
    read -r f p < <(LC_ALL=C.UTF-8 median_pair "$with_stdin $work/found $floor" \
      "$with_stdin $work/found $program" "$runs")
  fi
  ratios+=("$(ratio "$p" "$f")")
  printf '  %-6s %10.3fms %10.3fms %8s\n' "$round" "$(ratio "$p" 0.001)" "$(ratio "$f" 0.001)" \
    "${ratios[-1]}"
done
printf '  median ratio %s\n' "$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 }
  END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"

echo
echo "Wall time to discard a 64 MiB line (median of $long_runs runs)"
read -r p f < <(median_pair "$with_stdin $work/line64 $program" \
  "$with_stdin $work/line64 $read_loop" "$long_runs")
printf '  program %.1f ms, bare 256-byte read loop %.1f ms, ratio %s\n' \
  "$(ratio "$p" 0.001)" "$(ratio "$f" 0.001)" "$(ratio "$p" "$f")"

echo
# least_rss INPUT: the least peak resident KiB of 15 runs on INPUT. One run
# varies by up to 250 KiB with where the loader happens to place things, the
# same for every input; the least is what the program itself needs.
least_rss() {
  for _ in $(seq 15); do "$peak_rss" "$1" "$program"; done | sort -n | sed -n 1p
}

echo "Peak resident memory (least of 15 runs)"
small=$(least_rss "$work/found")
large=$(least_rss "$work/line64")
printf '  one line %d KiB, 64 MiB line %d KiB, difference %d KiB\n' "$small" "$large" \
  $((large - small))
