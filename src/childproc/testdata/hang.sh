#!/bin/sh
# Starts a helper in the background, reports both process ids and hangs.
/bin/sleep 300 &
echo "$$ $!"
wait
