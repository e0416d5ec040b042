#!/usr/bin/env bash
# The static checks the tree keeps to, each silent on a clean tree:
# clang-tidy (.clang-tidy) on the POSIX build with its tests, fuzzer and
# benchmark floors, and on the Windows backend and the tests' Windows
# parent and fault injector; cppcheck at warning and portability level
# (its information lines are not findings); shellcheck at warning level on
# every shell script; clang-format (.clang-format) on every C and C++ file;
# codespell (.codespellrc) on every tracked file but the fuzzer's corpus,
# which is bytes, and the files whose names start with a dot, which it
# passes over. A check's output is shown only when it finds something; the
# script then exits 1.
#
# Usage: tests/lint.sh
# Needs Debian's clang, clang-tidy, clang-format, cppcheck, shellcheck,
# codespell and g++-mingw-w64-x86-64, of Debian 12 or of Debian 13: the tree
# is silent with either release's tools. It configures, without building,
# the compile databases it reads: build/lint, build/lint-windows and
# build/lint-windows-parent and build/lint-win32-faults.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Every shell script of the tree, by name, since some have no .sh.
scripts=(
  .ci/run
  bench/run.sh
  debian/tests/blackbox
  debian/tests/terminal
  packaging/chroot-build.sh
  packaging/release.sh
  tests/cross/check_windows_exe.sh
  tests/docs_names.sh
  tests/guest/guest.sh
  tests/guest/init.sh
  tests/guest/job.sh
  tests/lint.sh
  tests/terminal/tmux_test.sh
)

failed=()
# check NAME COMMAND...: runs one check; its output only when it fails.
check() {
  local name=$1
  shift
  if "$@" >"$logs/$name" 2>&1; then
    echo "ok: $name"
  else
    cat "$logs/$name"
    echo "FAIL: $name"
    failed+=("$name")
  fi
}

# A tracked file that starts like a shell script must be in the list.
unlisted_scripts() {
  local file first unlisted=0
  while IFS= read -r file; do
    case " ${scripts[*]} " in *" $file "*) continue ;; esac
    first=
    IFS= read -r first <"$file" || true
    if [[ $file == *.sh || $first =~ ^\#!.*[/\ ](ba|da)?sh([[:space:]]|$) ]]; then
      echo "$file is a shell script that tests/lint.sh does not list"
      unlisted=1
    fi
  done < <(git ls-files)
  return "$unlisted"
}

# cppcheck_findings ARGS...: cppcheck at warning and portability level, one
# line a message; fails when cppcheck does, or on any message but an
# information line, which tells of cppcheck's own run, not of the code
# (cppcheck 2.17's normalCheckLevelMaxBranches: it followed fewer branches of
# a long function).
cppcheck_findings() {
  local out findings
  out=$(cppcheck --enable=warning,portability --inline-suppr --quiet \
    --template='{severity}: {file}:{line}:{column}: {message} [{id}]' "$@" 2>&1) || {
    printf '%s\n' "$out"
    return 1
  }
  findings=$(grep -v -e '^information: ' -e '^$' <<<"$out" || true)
  [ -z "$findings" ] || {
    printf '%s\n' "$out"
    return 1
  }
}

configure() {
  cmake "$@" >"$logs/configure" 2>&1 || {
    cat "$logs/configure"
    exit 1
  }
}
configure --preset clang -B build/lint -DPHONEBOOK_FUZZ=ON -DPHONEBOOK_BENCH=ON
configure --preset windows-x64 -B build/lint-windows
configure -S tests/windows_parent -B build/lint-windows-parent -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-x86_64.cmake" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
configure -S tests/win32_faults -B build/lint-win32-faults -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-x86_64.cmake" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

# clang-tidy finds mingw's C++ headers only when it is told where they are.
mingw_includes=()
while IFS= read -r dir; do
  mingw_includes+=("--extra-arg=-isystem$dir")
done < <(x86_64-w64-mingw32-g++ -E -x c++ -v - </dev/null 2>&1 | sed -n 's|^ \(/.*/include/c++.*\)$|\1|p')

mapfile -t cxx < <(git ls-files '*.cpp' '*.h')
mapfile -t c < <(git ls-files '*.c')

check clang-tidy run-clang-tidy -quiet -p build/lint -j "$jobs" "^$top/(bench|console|lookup|platform|tests)/"
check clang-tidy-windows clang-tidy -quiet -p build/lint-windows "${mingw_includes[@]}" \
  platform/platform_win32.cpp
check clang-tidy-windows-parent clang-tidy -quiet -p build/lint-windows-parent "${mingw_includes[@]}" \
  tests/windows_parent/windows_parent.cpp
check clang-tidy-win32-faults clang-tidy -quiet -p build/lint-win32-faults "${mingw_includes[@]}" \
  tests/win32_faults/win32_faults.cpp tests/win32_faults/win32_faults_hook.cpp
check cppcheck cppcheck_findings -j "$jobs" --language=c++ --std=c++17 --library=googletest -I . \
  "${cxx[@]}"
check cppcheck-c cppcheck_findings --language=c --std=c11 "${c[@]}"
check shellcheck-list unlisted_scripts
check shellcheck shellcheck --severity=warning "${scripts[@]}"
check clang-format clang-format --dry-run --Werror "${cxx[@]}" "${c[@]}"
mapfile -t tracked < <(git ls-files)
check codespell codespell "${tracked[@]}"

if [ "${#failed[@]}" -gt 0 ]; then
  echo "lint: ${failed[*]} found something"
  exit 1
fi
echo "lint: every check is silent"
