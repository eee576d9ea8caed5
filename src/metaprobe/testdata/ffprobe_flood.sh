#!/bin/sh
# An ffprobe whose report never ends.
line=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
line=$line$line$line$line$line$line$line$line$line$line$line$line$line$line$line$line
while :; do echo "$line"; done
