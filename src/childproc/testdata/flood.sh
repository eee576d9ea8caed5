#!/bin/sh
# Floods standard output (or standard error with "err") without end.
line=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
line=$line$line$line$line$line$line$line$line
if [ "$1" = err ]; then
  while :; do echo "$line" >&2; done
fi
while :; do echo "$line"; done
