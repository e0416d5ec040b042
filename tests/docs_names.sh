#!/usr/bin/env bash
# Fails when README.md or CONTRIBUTING.md names something that is not there:
#   - a preset that a command gives (`cmake --preset NAME`, `cmake --build
#     --preset`, `ctest --preset`, `cmake --workflow --preset`) or that the
#     prose calls one ("the `clang` and `fuzz` presets"), which CMake does
#     not list among the presets of that kind;
#   - a path in backticks whose first part is a file or folder at the top of
#     the tree (`tests/blackbox/child.h`, `.ci/run`), which is not there;
#   - a `ctest --preset NAME ... -R PATTERN` example that lists no test,
#     where NAME is the preset of the build this runs in (BUILD_DIR is
#     SOURCE_DIR/build/NAME, as every preset puts its build): each build
#     checks its own preset's examples.
# CMake lists the presets (cmake --list-presets) and CTest the tests
# (ctest -N); the script only finds the names in the text.
#
# Usage: tests/docs_names.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cd "$src"
docs=(README.md CONTRIBUTING.md)

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The presets: "kind name" for each, and each name whatever its kind.
listing=$(cmake --list-presets=all)
declare -A preset
while read -r kind name; do
  preset["$kind $name"]=1
  preset["any $name"]=1
done < <(awk '/^Available .* presets:$/ { kind = $2; next }
  /^  "/ { name = $1; gsub(/"/, "", name); print kind, name }' <<<"$listing")
[ "${#preset[@]}" -gt 0 ] || fail "cmake --list-presets=all listed no presets"
has_preset() { [ -n "${preset["$1 $2"]:-}" ]; }

this_preset=
if [ "$(dirname "$build")" = "$src/build" ]; then this_preset=$(basename "$build"); fi

for doc in "${docs[@]}"; do
  text=$(cat "$doc")
  # Commands, wherever they stand: in a code block or in backticks.
  while read -r kind name; do
    [ -n "$name" ] || continue
    has_preset "$kind" "$name" || fail "$doc: no $kind preset '$name'"
  done < <(grep -oE '(cmake( --build| --workflow)?|ctest) --preset [A-Za-z0-9_-]+' <<<"$text" |
    sed -E 's/^cmake --build --preset /build /; s/^cmake --workflow --preset /workflow /;
      s/^ctest --preset /test /; s/^cmake --preset /configure /')
  # Prose: "the `a`, `b` and `c` presets", the words joined across lines.
  # shellcheck disable=SC2016 # the backticks are the text's own
  while read -r name; do
    [ -n "$name" ] || continue
    has_preset any "$name" || fail "$doc: no preset '$name'"
  done < <(tr '\n' ' ' <<<"$text" | grep -oE '(`[A-Za-z0-9_-]+`(,| and| or)? )+presets?\b' |
    grep -oE '`[A-Za-z0-9_-]+`' | tr -d '`')
  # Paths in backticks under a file or folder at the top of the tree (the
  # build folder holds only what builds make).
  # shellcheck disable=SC2016 # the backticks are the text's own
  while read -r word; do
    [ -n "$word" ] || continue
    case $word in *'$'* | *'*'* | *'<'* | *'{'*) continue ;; esac
    top=${word%%/*}
    case $top in . | .. | build | '') continue ;; esac
    [ -e "$top" ] || continue
    [ -e "$word" ] || fail "$doc: no such path '$word'"
  done < <(grep -oE '`[^`]+`' <<<"$text" | tr -d '`' | tr ' ' '\n' | grep '/' || true)
  # -R examples of this build's preset.
  while IFS='|' read -r name pattern; do
    [ -n "$name" ] || continue
    if [ "$name" != "$this_preset" ]; then
      echo "not checked here: $doc: ctest --preset $name -R $pattern (a test of the $name build)"
      continue
    fi
    tests=$(ctest --preset "$name" -N -R "$pattern")
    count=$(sed -n 's/^Total Tests: \([0-9]*\)$/\1/p' <<<"$tests")
    if [ "${count:-0}" -gt 0 ]; then
      echo "ok: $doc: ctest --preset $name -R $pattern lists $count tests"
    else
      fail "$doc: ctest --preset $name -R $pattern lists no test"
    fi
  done < <(sed -nE "s/.*ctest --preset ([A-Za-z0-9_-]+) [^#]*-R '([^']*)'.*/\1|\2/p;
    t; s/.*ctest --preset ([A-Za-z0-9_-]+) [^#]*-R ([^ '\`]+).*/\1|\2/p" <<<"$text")
done

[ "$failed" = 0 ] || exit 1
echo "ok: every preset, path and example the docs name is there"
