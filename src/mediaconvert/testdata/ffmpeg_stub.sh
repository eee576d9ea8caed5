#!/bin/sh
# Lists both H.264 encoders; any other run prints its arguments, one a line.
if [ "$2" = "-encoders" ]; then
  printf 'Encoders:\n V..... = Video\n ------\n V....D libx264              libx264 H.264\n V....D libopenh264          OpenH264 H.264\n A..... aac                  AAC\n'
  exit 0
fi
for a in "$@"; do printf '%s\n' "$a"; done
