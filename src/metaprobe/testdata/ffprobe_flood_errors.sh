#!/bin/sh
# An ffprobe that complains without end.
while :; do echo "error error error error error error error error error error" >&2; done
