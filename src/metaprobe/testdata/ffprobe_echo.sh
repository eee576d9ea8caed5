#!/bin/sh
# An ffprobe that reports its arguments as the container and the first line
# of its input (read through the path it was given) as the audio codec, and
# its PATH as the video codec.
args=""
for a in "$@"; do args="$args|$a"; last=$a; done
read -r first < "$last"
printf '{"format":{"format_name":"%s"},"streams":[{"codec_type":"audio","codec_name":"%s"},{"codec_type":"video","codec_name":"%s"}]}\n' "$args" "$first" "$PATH"
