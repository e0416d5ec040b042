#!/usr/bin/env bash
# Builds the Debian package of the committed tree (HEAD) as Debian's build
# servers build it: in a new Debian 12 chroot that holds only the essential
# packages, apt, build-essential and the Build-Depends, made from this
# machine's archive, by an ordinary user in a clean environment, the tests
# run during the build. It fails when a build-time test was skipped for any
# reason but that the case is one of the Windows build only: every other
# reason fails it, be it no strace, tmux or English locale, which a
# Build-Depends gives, or a strace that cannot trace, which the machine must
# allow.
# Usage: packaging/chroot-build.sh OUTDIR
# OUTDIR, made anew, gets the source and binary packages, the .buildinfo and
# the .changes, and build.log, the build's log. Needs root, git and mmdebstrap;
# the chroot is made in a temporary folder and taken away again.
set -euo pipefail
[ "$#" = 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
out=$(realpath -m "$1")
fail() {
  echo "chroot-build: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (mmdebstrap's root mode)"

# mmdebstrap makes the chroot in a folder of its own inside this one and
# takes away its mounts on every way out but a kill; should any be left, the
# folder is taken away only once they are.
work=$(mktemp -d)
# apt's downloads, run as _apt, reach the chroot through it.
chmod 755 "$work"
cleanup() {
  local mounts mount
  mounts=$(findmnt -rn -o TARGET) || true
  while IFS= read -r mount; do
    case $mount in "$work"/*) umount -l "$mount" || true ;; esac
  done < <(sort -r <<<"$mounts")
  rm -rf --one-file-system "$work" || true
}
trap cleanup EXIT

git -C "$top" archive --format=tar --prefix=phonebook/ HEAD >"$work/source.tar"
rm -rf "$out"
mkdir -p "$out"
mapfile -t sources < <(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' | sort -u)
[ "${#sources[@]}" -gt 0 ] || fail "apt knows no archive here"

# What the hooks below read.
export CHROOT_BUILD_SOURCE=$work/source.tar CHROOT_BUILD_OUT=$out
export CHROOT_BUILD_JOBS
CHROOT_BUILD_JOBS=$(nproc)
# The build, as the user "builder" in a clean environment such as sbuild
# gives (the home folder one that does not exist), its log outside. The
# chroot's /dev/pts, as mmdebstrap 1.3.5 mounts it (uid=5), gives an
# ordinary user no pseudo-terminal (the terminal session and the terminal
# cases need one): a new instance of it is mounted over it for the build.
build='mount -t devpts -o newinstance,gid=5,mode=620,ptmxmode=666 devpts "$1/dev/pts" || exit 1
status=0
chroot --userspec=builder:builder "$1" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/nonexistent USER=builder LOGNAME=builder LC_ALL=C.UTF-8 \
  DEB_BUILD_OPTIONS="parallel=$CHROOT_BUILD_JOBS" \
  sh -c "cd /build/phonebook && dpkg-buildpackage -us -uc" \
  </dev/null >"$CHROOT_BUILD_OUT/build.log" 2>&1 || status=$?
umount "$1/dev/pts" || status=1
exit "$status"'
# The Build-Depends are installed as apt-get build-dep finds them in
# debian/control: without a build profile, every one of them.
if ! TMPDIR=$work mmdebstrap --variant=buildd --mode=root --dpkgopt=force-unsafe-io \
  --customize-hook='echo "builder:x:1000:1000::/nonexistent:/bin/sh" >>"$1/etc/passwd"' \
  --customize-hook='echo "builder:x:1000:" >>"$1/etc/group"' \
  --customize-hook='mkdir "$1/build" && tar -xf "$CHROOT_BUILD_SOURCE" -C "$1/build"' \
  --customize-hook='chown -R 1000:1000 "$1/build"' \
  --customize-hook='chroot "$1" apt-get build-dep -y -q /build/phonebook' \
  --customize-hook="$build" \
  --customize-hook='find "$1/build" -maxdepth 1 -type f -exec cp -t "$CHROOT_BUILD_OUT" {} +' \
  bookworm /dev/null "${sources[@]}"; then
  [ ! -f "$out/build.log" ] || cat "$out/build.log" >&2
  fail "the build in the chroot failed"
fi
echo "chroot-build: built in a clean chroot; $out holds:"
ls "$out"
grep -E '^[0-9]+% tests passed' "$out/build.log" || fail "no tests ran during the build"

# Nothing in the chroot sets PHONEBOOK_REQUIRE_LOCALES or _STRACE, as on a
# build server: the log tells the skips instead. A skipped test is one that
# CTest lists among those that did not run, "(Skipped)"; its output in the
# log (each line after "N: ", N its number; debian/rules has CTest show it
# unless DEB_BUILD_OPTIONS says terse) says why. A case of the Windows build
# only says "on posix: " and why (ForTarget in
# tests/blackbox/blackbox_test.cpp): those are the skips allowed here,
# however many there are. Any other, say "tmux is not installed" or "strace
# cannot be started here", fails the build.
verdict=$(awk '
  /^The following tests did not run:$/ { listing = 1; next }
  listing && /^\t *[0-9]+ - .* \(Skipped\)$/ {
    number = $1
    name = $0; sub(/^\t *[0-9]+ - /, "", name); sub(/ \(Skipped\)$/, "", name)
    skipped++
    if (!(number in windows_only)) {
      other++
      why = (number in reason) ? reason[number] : last[number]
      print "skipped: " name ": " why
    }
    next
  }
  listing && /^\t *[0-9]+ - / { next }
  listing { listing = 0 }
  match($0, /^[0-9]+: /) {
    number = substr($0, 1, RLENGTH - 2)
    text = substr($0, RLENGTH + 1)
    if (text ~ /^on posix: /) windows_only[number] = 1
    if (number in after_skip) { reason[number] = text; delete after_skip[number] }
    if (text ~ /: Skipped$/) after_skip[number] = 1
    if (text != "") last[number] = text
  }
  END { printf "%d %d\n", skipped, other }
' "$out/build.log")
counts=${verdict##*$'\n'}
skipped=${counts% *} other=${counts#* }
# The list is the same length as the tests that the progress lines call
# skipped: a list that the awk program above did not read cannot pass.
progress=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$out/build.log") || true
[ "$progress" = "$skipped" ] ||
  fail "the build log calls $progress tests skipped, its list of tests that did not run $skipped"
if [ "$other" != 0 ]; then
  sed '$d' <<<"$verdict" >&2
  fail "$other of the $skipped skipped build-time tests were skipped for another reason than a Windows-only case's: is a Build-Depends missing, or does the machine refuse ptrace?"
fi
echo "chroot-build: every one of the $skipped skipped build-time tests is a case of the Windows build only"
