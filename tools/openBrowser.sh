#!/bin/sh
# Stand-in for the outside script that the device service daemon starts after every token
# arrival. It opens nothing: it appends one line to a trace in a folder of its own user, so that
# tests and a person watching can see that (and how) it was started.
dir="/tmp/.openBrowser.$(id -u)"
mkdir -m 0700 "$dir" 2>/dev/null
# Only a real folder of this user: never write through a link another user planted.
[ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] || exit 0
fds=$(ls /proc/self/fd 2>/dev/null | tr '\n' ' ')
printf '%s pid=%s fds=%s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$$" "$fds" >> "$dir/trace"
