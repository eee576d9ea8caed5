#!/bin/sh
# Prints its arguments, its environment, its signal state, its open
# descriptors and the first line of descriptor 3 when it has one, using only
# shell built-ins (the child's PATH holds no tools).
for a in "$@"; do echo "arg:$a"; done
while IFS= read -r l; do
  case $l in SigBlk*|SigIgn*) echo "$l";; esac
done < /proc/$$/status
for f in /proc/$$/fd/*; do echo "fd:${f##*/}"; done
if [ -e /proc/$$/fd/3 ]; then read -r first <&3; echo "fd3:$first"; fi
if [ -n "$PRINT_EXACT" ]; then printf '%s' "$PRINT_EXACT"; exit 0; fi
if [ -n "$EXIT_WITH" ]; then exit "$EXIT_WITH"; fi
read -r stat < /proc/$$/stat
set -- $stat
echo "pid:$1 pgid:$5"
export -p | while IFS= read -r l; do echo "env:$l"; done
