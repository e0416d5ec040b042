#!/bin/sh
# Uses the program as a person would: starts it in a real terminal (tmux),
# waits for its prompt, types a reply, and reads the screen back.
# Usage: tmux_test.sh [--leaves-line-mode] COMMAND [ARGS...]
#   (exit 77: tmux is not installed)
#   --leaves-line-mode  the command takes the terminal out of line mode a
#                       moment after its start, as Wine's console does for a
#                       Windows program: nothing is typed until it has. Text
#                       typed before that is echoed by the terminal, then
#                       again by the console that reads it.
set -u
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed"; exit 77; }
leaves_line_mode=0
if [ "${1:-}" = --leaves-line-mode ]; then
  leaves_line_mode=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--leaves-line-mode] COMMAND [ARGS...]"; exit 2; }

# A server of our own for each case, started without the user's
# configuration, so that neither a ~/.tmux.conf nor the user's login shell
# takes part, and no case meets the previous case's server shutting down.
cases=0
server="phonebook-test-$$-0"
tmux_() { tmux -f /dev/null -L "$server" "$@"; }
trap 'tmux_ kill-server 2>/dev/null' EXIT
failed=0

# screen_until TEXT: the screen, once TEXT is on it (or after 300 looks, a
# tenth of a second apart).
screen_until() {
  tries=0
  while :; do
    screen=$(tmux_ capture-pane -p -t test 2>/dev/null | sed -e 's/[[:space:]]*$//' -e '/^$/d')
    case $screen in *"$1"*) break ;; esac
    tries=$((tries + 1))
    [ $tries -lt 300 ] || break
    sleep 0.1
  done
  printf '%s\n' "$screen"
}

# out_of_line_mode: true once the pane's terminal is out of line mode
# (-icanon), false if it is still in it after 300 looks, a tenth of a second
# apart.
out_of_line_mode() {
  tty=$(tmux_ display-message -p -t test '#{pane_tty}') || return 1
  tries=0
  while :; do
    case $(stty -F "$tty" -a 2>/dev/null) in *-icanon*) return 0 ;; esac
    tries=$((tries + 1))
    [ $tries -lt 300 ] || return 1
    sleep 0.1
  done
}

# run_case COMMAND [ARGS...]: starts the command under test in a pane,
# types $reply and Enter at the prompt (with --leaves-line-mode, once the
# terminal is also out of line mode) and compares the whole screen with
# $expected; $name names the case.
run_case() {
  cases=$((cases + 1))
  server="phonebook-test-$$-$cases"
  # The command goes to sh as arguments, never rebuilt as text: a path with
  # a space in it stays one word.
  if ! tmux_ new-session -d -s test -x 80 -y 24 \
    sh -c '"$@"; echo "[status $?]"; sleep 60' sh "$@"; then
    echo "FAIL: $name: tmux could not start a session"; failed=1; return
  fi
  screen_until "Enter the name to search for" >/dev/null
  if [ $leaves_line_mode = 1 ] && ! out_of_line_mode; then
    tmux_ kill-server 2>/dev/null
    echo "FAIL: $name: the terminal never left line mode"; failed=1; return
  fi
  tmux_ send-keys -t test -l "$reply"
  tmux_ send-keys -t test Enter
  got=$(screen_until "[status")
  tmux_ kill-server 2>/dev/null
  if [ "$got" = "$expected" ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name"; echo "--- expected"; printf '%s\n' "$expected"; echo "--- screen"
    printf '%s\n' "$got"; failed=1
  fi
}

name="a listed name" reply="Fennow" expected="Enter the name to search for
Fennow
got it!
The name Fennow is in the book
The number is 555-2377
[status 0]"
run_case "$@"

name="a name not in the book" reply="Nobody" expected="Enter the name to search for
Nobody
[status 0]"
run_case "$@"

exit $failed
