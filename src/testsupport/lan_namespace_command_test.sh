#!/bin/sh
# The command form of the LAN namespace: the command runs inside, with the
# addresses and the fixture tree named in its environment, an extra pair as
# asked, and its exit status comes back out. 77: no namespace here (skip).
tool="$1"
"$tool" --extra zt1,zvztpeer1,10.147.17.5/24,,tap -- sh -c '
  test "$ZELVANE_NETNS_LAN_ADDRESS" = 10.77.0.1 || exit 10
  test "$ZELVANE_NETNS_PEER_ADDRESS" = 10.77.0.2 || exit 11
  ip -4 -o addr show zvlan0 | grep -q " 10.77.0.1/24 " || exit 12
  ip -4 -o addr show zt1 | grep -q " 10.147.17.5/24 " || exit 13
  test -d "$ZELVANE_NETNS_SYSFS_ROOT/class/net/zvlan0/device" || exit 14
  test -f "$ZELVANE_NETNS_SYSFS_ROOT/class/net/zt1/tun_flags" || exit 15
  exit 42'
rc=$?
[ "$rc" -eq 77 ] && exit 77
if [ "$rc" -ne 42 ]; then
  echo "the command inside ended with $rc, not 42" >&2
  exit 1
fi
"$tool" --extra bad -- true 2>/dev/null
[ $? -eq 2 ] || { echo "a malformed --extra was not refused" >&2; exit 1; }
exit 0
