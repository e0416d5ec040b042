#!/usr/bin/env bash
# Runs the 32-bit Windows program under 32-bit Wine in an emulated x86-64
# machine (qemu-system-x86_64 with software emulation), so that this
# machine needs no 32-bit x86 user space of its own.
#
# Usage:
#   guest.sh image
#       Makes the machine's disk image, or reuses the one made before from
#       the same inputs (the package list, init.sh and the code below that
#       makes and boots it; newer packages in the archive make no new one):
#       a minimal Debian 12 (amd64, with i386 added inside it only) with
#       32-bit Wine, tmux and an English locale; a kernel; and a Wine
#       prefix, made by a first boot. It is kept in $PHONEBOOK_GUEST_CACHE,
#       by default ${XDG_CACHE_HOME:-$HOME/.cache}/phonebook, in a folder
#       named after its inputs (a new image removes the folders of others);
#       removing that cache folder removes it.
#   guest.sh run EXE PARENT INJECTOR HARNESS TERMINAL_TEST
#       Boots the machine on a throw-away copy of the image and runs there
#       the black-box harness (an amd64 executable of this build, which runs
#       in the guest unchanged) and the terminal session (a sh script)
#       against `wine EXE`, the harness with PARENT as its Windows parent
#       and INJECTOR (with the DLL beside it) as its fault injector. Prints
#       what they wrote; exits 0 only when both passed and their results
#       came back.
#
# Needs root (mmdebstrap makes the system in a chroot) and Debian's
# qemu-system-x86, mmdebstrap and e2fsprogs. Nothing is installed on this
# machine, no foreign architecture is added to it, and no process outlives
# the command: the emulator is stopped on every way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "guest: $*" >&2
  exit 1
}

# What goes into the image; a change to any of it makes a new image.
suite=bookworm
packages=(wine wine32:i386 tmux locales)
kernel_package=linux-image-cloud-amd64
cache=${PHONEBOOK_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phonebook}

# Seconds the emulated machine may take: the first boot makes the Wine
# prefix, a test run runs the whole suite.
prepare_limit=900
run_limit=1500
# Processors of the machine for a test run, one for each part of the
# black-box suite that job.sh runs side by side: four, or this machine's
# own number where it has fewer. Each is a thread of the emulator's own.
run_cpus=$(nproc)
[ "$run_cpus" -le 4 ] || run_cpus=4

emulator=  # the timeout process that runs the emulator: it passes a TERM on
scratch=
cleanup() {
  if [ -n "$emulator" ]; then
    kill -TERM "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# boot ROOT_IMAGE KERNEL JOB_DIR KEEP_WRITES LIMIT CPUS: boots the machine
# on ROOT_IMAGE with CPUS processors, with the contents of JOB_DIR (a job.sh
# and what it needs) on a second disk, and copies the disk's out/ folder
# back as JOB_DIR.out. The writes to the root disk are thrown away unless
# KEEP_WRITES is yes. The machine is stopped after LIMIT seconds.
boot() {
  local root=$1 kernel=$2 job=$3 keep=$4 limit=$5 cpus=$6 snapshot=on
  [ "$keep" = yes ] && snapshot=off
  mkdir -p "$job/out"
  mkfs.ext4 -q -F -L job -d "$job" "$job.img" 256M >/dev/null
  # NVMe is built into the kernel, so it needs no initial RAM disk; the
  # kernel's console is the serial line, kept in a file.
  local started=$SECONDS status=0
  timeout "$limit" qemu-system-x86_64 -accel tcg -nodefaults -display none -no-reboot \
    -m 4096 -smp "$cpus" -kernel "$kernel" \
    -append "root=/dev/nvme0n1 rw console=ttyS0 init=/sbin/phonebook-init panic=-1 quiet" \
    -drive "file=$root,if=none,id=root,format=raw,snapshot=$snapshot" \
    -drive "file=$job.img,if=none,id=job,format=raw" \
    -device nvme,serial=phonebook,id=nvme0 \
    -device nvme-ns,drive=root,nsid=1 -device nvme-ns,drive=job,nsid=2 \
    -serial "file:$job.console" </dev/null &
  emulator=$!
  wait "$emulator" || status=$?
  emulator=
  if [ "$status" = 124 ]; then
    echo "--- the machine's console"
    cat "$job.console" || true
    fail "the machine did not finish within $limit s"
  fi
  [ "$status" = 0 ] || fail "the emulator failed (status $status)"
  # debugfs reads the disk without mounting it.
  mkdir "$job.back"
  debugfs -R "rdump /out $job.back" "$job.img" >/dev/null 2>&1 || true
  mv "$job.back/out" "$job.out" 2>/dev/null || mkdir "$job.out"
  rmdir "$job.back" 2>/dev/null || true
  echo "guest: the machine ran for $((SECONDS - started)) s"
}

# without_inherited_fds COMMAND...: runs COMMAND with no descriptor open
# but 0, 1 and 2. mmdebstrap names a descriptor of its own to apt by number,
# in a command that /bin/sh runs, and dash reads only one digit there
# ("Bad fd number" at 10): every descriptor the command inherits, such as
# this script's lock on 9, pushes that number up by one.
without_inherited_fds() {
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec "$@"
  )
}

make_image() {
  if [ -f "$image/ready" ]; then
    echo "guest: reusing $image"
    return
  fi
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -f "$image/ready" ]; then
    echo "guest: reusing $image"
    return
  fi
  rm -rf "$cache"/.making-*  # left by a run that was killed
  local started=$SECONDS work
  work=$(mktemp -d "$cache/.making-XXXXXX")
  scratch=$work
  # The guest takes its packages from the same archive as this machine.
  local sources
  mapfile -t sources < <(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' | sort -u)
  [ "${#sources[@]}" -gt 0 ] || fail "apt knows no archive here: run apt-get update"
  # glib's i386 install scripts fail in the chroot ("Exec format error"),
  # which mmdebstrap lets pass; nothing needs what they do.
  without_inherited_fds mmdebstrap --variant=minbase --architectures=amd64,i386 --include="$(
    IFS=,
    echo "${packages[*]}"
  )" \
    --customize-hook='echo "en_US.UTF-8 UTF-8" >"$1/etc/locale.gen" && chroot "$1" locale-gen' \
    --customize-hook="cp '$here/init.sh' \"\$1/sbin/phonebook-init\"" \
    "$suite" "$work/root" "${sources[@]}"
  echo "guest: system made in $((SECONDS - started)) s"

  local package
  package=$(apt-cache depends "$kernel_package" | sed -n 's/^ *Depends: \(linux-image-.*\)/\1/p')
  [ -n "$package" ] || fail "no kernel package behind $kernel_package"
  (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "$package")
  dpkg-deb --fsys-tarfile "$work"/"$package"_*.deb |
    tar -x -C "$work" --wildcards './boot/vmlinuz-*'
  mv "$work"/boot/vmlinuz-* "$work/vmlinuz"
  rm -rf "${work:?}/boot" "$work"/*.deb

  mkfs.ext4 -q -F -L root -d "$work/root" "$work/root.img" 4G >/dev/null
  rm -rf "$work/root"
  # The prefix is slow to make under emulation: it is made once, here, and
  # kept in the image.
  mkdir -p "$work/prepare"
  cat >"$work/prepare/job.sh" <<'EOF'
wineboot -i && wineserver -w
EOF
  boot "$work/root.img" "$work/vmlinuz" "$work/prepare" yes "$prepare_limit" 2
  [ "$(cat "$work/prepare.out/status" 2>/dev/null)" = 0 ] || {
    cat "$work/prepare.out/log" "$work/prepare.console" 2>/dev/null || true
    fail "the Wine prefix could not be made"
  }
  rm -rf "$work"/prepare*
  touch "$work/ready"
  # Images made from other inputs are of no more use.
  rm -rf "$cache"/windows-x86-*
  mv "$work" "$image"
  scratch=
  echo "guest: image made in $((SECONDS - started)) s: $image"
}

run_job() {
  local exe=$1 parent=$2 injector=$3 harness=$4 terminal=$5
  [ -f "$image/ready" ] || fail "no image: run '$0 image' first"
  scratch=$(mktemp -d)
  local job=$scratch/job
  mkdir -p "$job"
  cp "$exe" "$job/phonebook.exe"
  cp "$parent" "$job/windows_parent.exe"
  cp "$injector" "$job/win32_faults.exe"
  cp "$(dirname "$injector")/win32_faults_hook.dll" "$job/win32_faults_hook.dll"
  cp "$harness" "$job/blackbox_test"
  cp "$terminal" "$job/tmux_test.sh"
  cp "$here/job.sh" "$job/job.sh"
  # The settings of this run that the tests read.
  : >"$job/env"
  if [ -n "${PHONEBOOK_REQUIRE_LOCALES:-}" ]; then
    echo "export PHONEBOOK_REQUIRE_LOCALES=1" >>"$job/env"
  fi
  boot "$image/root.img" "$image/vmlinuz" "$job" no "$run_limit" "$run_cpus"
  local out=$job.out failed=0 name
  echo "--- the job"
  cat "$out/log" 2>/dev/null || echo "(no log came back)"
  for name in blackbox terminal; do
    echo "--- $name"
    cat "$out/$name.log" 2>/dev/null || echo "(no log came back)"
    local status
    status=$(cat "$out/$name.status" 2>/dev/null) || status="none came back"
    echo "--- $name: status $status"
    [ "$status" = 0 ] || failed=1
  done
  if [ "$failed" != 0 ]; then
    echo "--- the machine's console"
    cat "$job.console" 2>/dev/null || true
  fi
  return "$failed"
}

# The image is named by a digest of what makes it: the package lists, the
# machine's init, and the code above that builds it and boots it.
key=$({
  echo "$suite ${packages[*]} $kernel_package"
  declare -f make_image boot
  cat "$here/init.sh"
} | sha256sum | cut -c1-16)
image=$cache/windows-x86-$key

case "${1:-}" in
  image) make_image ;;
  run)
    [ $# = 6 ] || fail "usage: $0 run EXE PARENT INJECTOR HARNESS TERMINAL_TEST"
    run_job "$2" "$3" "$4" "$5" "$6"
    ;;
  *) fail "usage: $0 image | run EXE PARENT INJECTOR HARNESS TERMINAL_TEST" ;;
esac
