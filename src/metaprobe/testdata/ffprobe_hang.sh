#!/bin/sh
# An ffprobe that never answers.
/bin/sleep 300
