#!/bin/sh
# The test machine's first and only process: mounts what programs need, runs
# the job on the second disk (job.sh), leaves its output there (out/log and
# out/status) and powers the machine off. The root disk is written only by
# the run that prepares the image; the runs of the tests throw their writes
# away.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
# One 32-bit Wine prefix, made when the image is prepared; no Mono or Gecko
# (the program needs neither, and there is no network to fetch them).
export WINEPREFIX=/opt/phonebook-wine WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
for dir in /tmp /run /dev/shm; do mount -t tmpfs tmpfs "$dir"; done
mkdir -p /job
if mount /dev/nvme0n2 /job; then
  mkdir -p /job/out
  (cd /job && sh ./job.sh) >/job/out/log 2>&1 </dev/null
  echo $? >/job/out/status
  umount /job
fi
mount -o remount,ro /
sync
echo o >/proc/sysrq-trigger
sleep 60
