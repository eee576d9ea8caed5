# The other mDNS stack of the interoperation test (Debian's python3-zeroconf).
# Arguments: its own address, the full name of the service to resolve, its
# server id. Registers "Py Peer" with our TXT strings, prints one JSON line
# with what it resolved, and ends when its standard input closes.
import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

address, target, server_id = sys.argv[1], sys.argv[2], sys.argv[3]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
strings = [b"id=" + server_id.encode(), b"api=1", b"tls=spki-sha256", b"mode=direct-play"]
raw = b"".join(bytes([len(s)]) + s for s in strings)
mine = ServiceInfo("_zelvane._tcp.local.", "Py Peer._zelvane._tcp.local.", addresses=[socket.inet_aton(address)],
                   port=9443, properties=raw, server="pypeer.local.")
zc.register_service(mine)
print(json.dumps({"registered": True}), flush=True)

theirs = ServiceInfo("_zelvane._tcp.local.", target)
ok = theirs.request(zc, 5000)
out = {"resolved": bool(ok)}
if ok:
    text, strings = theirs.text or b"", []
    i = 0
    while i < len(text):
        n = text[i]
        strings.append(text[i + 1:i + 1 + n].decode())
        i += 1 + n
    out.update(port=theirs.port, txt=strings, server=theirs.server,
               addresses=sorted(socket.inet_ntoa(a) for a in theirs.addresses))
print(json.dumps(out), flush=True)
sys.stdin.read()
zc.unregister_service(mine)
zc.close()
