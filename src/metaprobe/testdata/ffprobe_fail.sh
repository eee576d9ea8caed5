#!/bin/sh
# An ffprobe that fails.
echo "no such demuxer" >&2
exit 1
