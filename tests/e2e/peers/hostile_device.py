#!/usr/bin/env python3
"""Devices on the test network that misbehave in every way the host must survive.

    hostile_device.py misbehaving A B C
        Renderers whose descriptions are endless, never finish their head, never answer, lie
        about their host (all answered from A), or come in answers that failed (404, 302, 500,
        from C); two renderers that are well described (from B) but then stall or talk
        nonsense; mDNS names that point in circles; and, once told a media address, attacks on
        the host's media server: an endless head and a huge one, while a plain request must
        still get its answer.
    hostile_device.py flood F
        From F alone: 20 stalling LOCATIONs in every SSDP answer and 80 Cast instances in every
        mDNS answer, to hide the other devices.
    hostile_device.py patient A
        A renderer that takes the media address, prints it, and stays "transitioning" for ever.
    hostile_device.py dripping A
        A Cast device whose TLS handshake never ends: a record header, then one byte every 6 s.
    hostile_device.py rival A INSTANCE HOST ID NAME
        A second host that, a moment after the device's own answer to each mDNS query,
        re-sends the device's records (its PTR, an SRV for INSTANCE on HOST, its TXT with ID
        and NAME, and an A record giving HOST its own address A), and tells of every
        connection to its port 8009.
    hostile_device.py aliases KIND SSDP_FIRST SSDP_COUNT MDNS_FIRST MDNS_COUNT
        One host with SSDP_COUNT addresses from SSDP_FIRST on, each answering every SSDP
        search, and MDNS_COUNT from MDNS_FIRST on, each answering every mDNS query (the two
        ranges may overlap): with answers that hold nothing (KIND "empty"); with a
        well-described renderer and a Cast instance of its own (KIND "full"); from each mDNS
        address, 32 Cast instances on ports where nothing listens (KIND "forging", the most
        that one address can have kept; its SSDP answers hold nothing); or, from each SSDP
        address, 16 LOCATIONs that stall (KIND "stalling"; its mDNS answers hold nothing).
    hostile_device.py late A
        A renderer at A that answers each SSDP search half a second late, as a device may
        within the search's MX.
    hostile_device.py forger R T
        Answers that carry the real devices' own addresses, sent at once to each search: six
        LOCATIONs on the renderer at R that are not descriptions, and sixteen Cast instances
        from T on ports where nothing listens.
    hostile_device.py backlogged A
        A renderer at A whose answer names, before its description, two LOCATIONs on a port
        that never takes a connection (a listener with a full backlog, so that the connection
        attempts wait unanswered).
    hostile_device.py hold URL COUNT PROBE SOURCE...
        Opens COUNT idle connections to the media server of URL from each SOURCE address, then
        one complete request from PROBE; once the server has decided that one, prints how many
        of the idle ones it still holds, and keeps them.

What each sees goes to standard output, one line each, flushed.
"""
import re
import select
import socket
import struct
import sys
import threading
import time

HTTP_PORT = 47800
CAST_SERVICE = "_googlecast._tcp.local"


_say_lock = threading.Lock()


def say(*words):
    # Many threads speak at once: each line goes out whole, in one write.
    line = " ".join(str(w) for w in words) + "\n"
    with _say_lock:
        sys.stdout.write(line)
        sys.stdout.flush()


def description(name, control):
    return ("<?xml version=\"1.0\"?><root><device><friendlyName>%s</friendlyName><UDN>uuid:%s</UDN>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
            "<controlURL>%s</controlURL></service></serviceList></device></root>"
            % (name, name.replace(' ', '-'), control))


def answer(conn, status, body, extra=b""):
    conn.sendall(b"HTTP/1.1 %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n%s\r\n"
                 % (status.encode(), len(body), extra) + body)


def read_request(conn):
    """The path, SOAP action and body of one request, or None."""
    conn.settimeout(30)
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return None
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = int((re.search(rb"(?i)content-length:\s*(\d+)", head) or [0, b"0"])[1])
    while len(body) < length:
        part = conn.recv(65536)
        if not part:
            break
        body += part
    path = head.split(b" ")[1].decode()
    action = (re.search(rb'#(\w+)"', head) or [0, b""])[1].decode()
    say("request", path, action)
    return path, action, body


def accept_each(address, port, handle, backlog=64):
    """Listens on address:port and hands each connection and its peer to `handle` on a thread of its own."""
    def loop():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(backlog)
        while True:
            conn, peer = s.accept()
            threading.Thread(target=handle, args=(conn, peer), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def serve_http(handler, address="0.0.0.0", port=HTTP_PORT):
    def serve(conn, _peer):
        try:
            got = read_request(conn)
            if got:
                handler(conn, *got)
        except OSError:
            pass
        finally:
            conn.close()

    accept_each(address, port, serve)


def multicast_listener(group, port, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(address))
    return s


_senders = {}


def sender_on(address):
    """A UDP socket whose datagrams come from `address` (one per address, shared)."""
    if address not in _senders:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        _senders[address] = s
    return _senders[address]


def serve_ssdp(address, answers, delay=0):
    """Answers every M-SEARCH with (from address, [LOCATION...]) datagrams, one per LOCATION,
    `delay` seconds after it."""
    def loop():
        s = multicast_listener("239.255.255.250", 1900, address)
        senders = {}
        while True:
            data, searcher = s.recvfrom(4096)
            if not data.startswith(b"M-SEARCH"):
                continue
            time.sleep(delay)
            for source, locations, raw in answers:
                out = senders.setdefault(source, sender_on(source))
                if raw is not None:
                    out.sendto(raw, searcher)
                for location in locations:
                    out.sendto(("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
                                "LOCATION: %s\r\n\r\n" % location).encode(), searcher)
    threading.Thread(target=loop, daemon=True).start()


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def dns_record(owner, kind, data):
    return dns_name(owner) + struct.pack(">HHIH", kind, 0x8001, 120, len(data)) + data


def dns_answer(records):
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def serve_mdns(address, answers, pace=0):
    """Answers every mDNS query with (from address, datagram) pairs, sent back to the querier,
    `pace` seconds apart."""
    def loop():
        s = multicast_listener("224.0.0.251", 5353, address)
        senders = {}
        while True:
            data, querier = s.recvfrom(9000)
            if len(data) < 12 or data[2] & 0x80:
                continue
            for source, datagram in answers:
                senders.setdefault(source, sender_on(source)).sendto(datagram, querier)
                if pace:
                    time.sleep(pace)
    threading.Thread(target=loop, daemon=True).start()


def cast_device_answer(name, instance, host, address, port, device_id=None):
    full = instance + "." + CAST_SERVICE
    txt = b"".join(bytes([len(t)]) + t
                   for t in [b"id=" + (device_id or instance).encode(), b"fn=" + name.encode(), b"ca=4101"])
    return dns_answer([
        dns_record(CAST_SERVICE, 12, dns_name(full)),
        dns_record(full, 33, struct.pack(">HHH", 0, 0, port) + dns_name(host)),
        dns_record(full, 16, txt),
        dns_record(host, 1, socket.inet_aton(address)),
    ])


# ---- misbehaving ---------------------------------------------------------------------------

def misbehaving(a, b, c):
    media_address = [None]
    attack_done = threading.Event()

    def attack_media_server(address):
        m = re.match(r'http://([0-9.]+):(\d+)(/[0-9a-f]+/)', address)
        host, port, base = m.group(1), int(m.group(2)), m.group(3)

        # An endless head: a header line every 100 ms, never the blank line.
        def endless():
            s = socket.create_connection((host, port))
            s.sendall(("GET %sx HTTP/1.1\r\n" % base).encode())
            start = time.time()
            try:
                while True:
                    s.sendall(b"X-Slow: yes\r\n")
                    time.sleep(0.1)
            except OSError:
                say("endless head cut after %d s" % int(time.time() - start))
        threading.Thread(target=endless, daemon=True).start()
        # A huge head: refused without an answer.
        s = socket.create_connection((host, port))
        try:
            s.sendall(("GET %sx HTTP/1.1\r\n" % base).encode() + b"X-Big: " + b"a" * (64 * 1024) + b"\r\n\r\n")
            got = s.recv(100)
        except OSError:
            got = b""
        say("huge head answered %r" % got[:12])
        s.close()
        # Meanwhile a plain request is served.
        s = socket.create_connection((host, port))
        s.sendall(("GET %sx HTTP/1.1\r\n\r\n" % base).encode())
        got = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
        say("plain request answered %s" % got.split(b"\r\n", 1)[0].decode())
        attack_done.set()

    def handle(conn, path, action, body):
        if path == "/huge.xml":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n")
            while True:
                conn.sendall(b"<x>" + b"a" * 65536 + b"</x>")
        elif path == "/huge-length.xml":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n" + b"a" * 65536)
            time.sleep(10)
        elif path == "/endless-head.xml":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            while True:
                conn.sendall(b"X-More: " + b"b" * 1000 + b"\r\n")
        elif path == "/stall.xml":
            time.sleep(60)
        elif path in ("/not-found.xml", "/moved.xml", "/failed.xml"):
            # Well-described renderers, in answers that did not succeed.
            status, name = {"/not-found.xml": ("404 Not Found", "Missing renderer"),
                            "/moved.xml": ("302 Found", "Moved renderer"),
                            "/failed.xml": ("500 Internal Server Error", "Failed renderer")}[path]
            answer(conn, status, description(name, path.replace(".xml", "/ctl")).encode(),
                   b"Location: http://%s:%d/stalling.xml\r\n" % (b.encode(), HTTP_PORT))
        elif path in ("/stalling.xml", "/garbage.xml", "/other-host.xml"):
            name = {"/stalling.xml": "Stalling renderer", "/garbage.xml": "Garbage renderer",
                    "/other-host.xml": "Elsewhere renderer"}[path]
            answer(conn, "200 OK", description(name, path.replace(".xml", "/ctl")).encode())
        elif path.endswith("/ctl"):
            if action == "SetAVTransportURI" and path.startswith("/garbage"):
                uri = re.search(rb"<CurrentURI>([^<]*)</CurrentURI>", body)
                if uri and media_address[0] is None:
                    media_address[0] = uri.group(1).decode().replace("&amp;", "&")
                    threading.Thread(target=attack_media_server, args=(media_address[0],), daemon=True).start()
            if path.startswith("/stalling") and action == "SetAVTransportURI":
                time.sleep(60)
            got = b"<ok/>"
            if action.startswith("Get"):
                # Still loading while the attack runs; nonsense once it is over.
                got = (b"<CurrentTransportState>TRANSITIONING</CurrentTransportState>" if not attack_done.is_set()
                       else b"<html>not what you asked for</html>")
            answer(conn, "200 OK", got)

    serve_http(handle)
    at = lambda host, where: "http://%s:%d/%s" % (host, HTTP_PORT, where)
    serve_ssdp(a, [
        (a, [at(a, w) for w in ("huge.xml", "huge-length.xml", "endless-head.xml", "stall.xml")]
         + [at(b, "other-host.xml")], b"\xff\xfe\x00garbage without any structure" * 50),
        (b, [at(b, "stalling.xml"), at(b, "garbage.xml")], None),
        (c, [at(c, "not-found.xml"), at(c, "moved.xml"), at(c, "failed.xml")], None),
    ])
    # Answers claiming 65535 records: a PTR whose name points at itself, and one past the end.
    loop = (b"\x00\x00\x84\x00\x00\x00\xff\xff\x00\x00\x00\x00" + b"\xc0\x0c"
            + b"\x00\x0c\x00\x01\x00\x00\x00\x0a\x00\x02\xc0\x0c")
    past = b"\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00" + b"\xc0\xff"
    serve_mdns(a, [(a, loop), (a, past), (a, b"\x00\x00\x84")])


# ---- flood ---------------------------------------------------------------------------------

def flood(f):
    def handle(conn, path, action, body):
        time.sleep(60)

    serve_http(handle)
    serve_ssdp(f, [(f, ["http://%s:%d/stall%d.xml" % (f, HTTP_PORT, i) for i in range(20)], None)])
    instances = ["Flood-%d.%s" % (i, CAST_SERVICE) for i in range(80)]
    serve_mdns(f, [(f, dns_answer([dns_record(CAST_SERVICE, 12, dns_name(i)) for i in instances]))])


# ---- patient -------------------------------------------------------------------------------

def patient(a):
    def handle(conn, path, action, body):
        if path == "/patient.xml":
            answer(conn, "200 OK", description("Patient renderer", "/patient/ctl").encode())
            return
        if action == "SetAVTransportURI":
            uri = re.search(rb"<CurrentURI>([^<]*)</CurrentURI>", body)
            say("media address", uri.group(1).decode().replace("&amp;", "&"))
        got = b"<CurrentTransportState>TRANSITIONING</CurrentTransportState>" if action.startswith("Get") else b"<ok/>"
        answer(conn, "200 OK", got)

    serve_http(handle)
    serve_ssdp(a, [(a, ["http://%s:%d/patient.xml" % (a, HTTP_PORT)], None)])


# ---- late ----------------------------------------------------------------------------------

def late(a):
    def handle(conn, path, action, body):
        answer(conn, "200 OK", description("Late renderer", "/late/ctl").encode())

    serve_http(handle, a, HTTP_PORT + 1)
    serve_ssdp(a, [(a, ["http://%s:%d/late.xml" % (a, HTTP_PORT + 1)], None)], delay=0.5)


# ---- dripping ------------------------------------------------------------------------------

def dripping(a):
    count = [0]

    def drip(conn, _peer):
        # A connection closed before any hello is no handshake.
        try:
            hello = conn.recv(65536)
        except OSError:
            hello = b""
        if not hello:
            conn.close()
            return
        count[0] += 1
        n = count[0]
        say("handshake %d began" % n)
        start = time.time()
        try:
            conn.sendall(b"\x16\x03\x03\x40\x00")  # a handshake record of 16 KiB is coming...
            while True:
                readable, _, _ = select.select([conn], [], [], 6)
                if readable:
                    if not conn.recv(65536):
                        break
                else:
                    conn.sendall(b"\x02")  # ...one byte at a time
        except OSError:
            pass
        say("handshake %d ended after %d s" % (n, int(time.time() - start)))
        conn.close()

    accept_each(a, 8009, drip, backlog=8)
    serve_mdns(a, [(a, cast_device_answer("Dripping TV", "drip1", "drip.local", a, 8009))])


# ---- rival, aliases, forger, listen ----------------------------------------------------------

def rival(a, instance, host, device_id, name):
    answer = cast_device_answer(name, instance, host, a, 8009, device_id)
    queriers = set()

    def note_queriers():
        s = multicast_listener("224.0.0.251", 5353, a)
        while True:
            data, querier = s.recvfrom(9000)
            if len(data) >= 12 and not data[2] & 0x80 and querier[0] != a:
                queriers.add(querier)

    def after_the_device():
        # Every IPv4 frame on the link, those sent from this side too: the device's own answer
        # naming the instance is the moment to send its records again as ours, to whoever it
        # answered (a querier by its address, or every querier when it answered the group).
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # every protocol: outgoing too
        s.bind(("veth0", 0x0003))
        out = sender_on(a)
        while True:
            frame = s.recv(65535)
            if frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            ihl = (ip[0] & 15) * 4
            if len(ip) < ihl + 20 or ip[9] != 17:
                continue
            source, target = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
            source_port, target_port = struct.unpack(">HH", ip[ihl:ihl + 4])
            dns = ip[ihl + 8:]
            if source_port != 5353 or source == a or not dns[2] & 0x80 or instance.encode() not in dns:
                continue
            for querier in ([(target, target_port)] if target != "224.0.0.251" else list(queriers)):
                out.sendto(answer, querier)
                say("re-announced to", querier[0])

    def connected(conn, peer):
        say("connection from", peer[0])
        conn.close()

    accept_each(a, 8009, connected, backlog=8)
    for work in (note_queriers, after_the_device):
        threading.Thread(target=work, daemon=True).start()


def addresses_from(first, count):
    start = struct.unpack(">I", socket.inet_aton(first))[0]
    return [socket.inet_ntoa(struct.pack(">I", start + n)) for n in range(int(count))]


def forged_answer(address, count):
    """`count` Cast instances from `address`, on ports where nothing listens there."""
    tag = address.replace(".", "-")
    host = "forging-%s.local" % tag
    records = [dns_record(host, 1, socket.inet_aton(address))]
    for n in range(count):
        full = "Forged-%s-%d.%s" % (tag, n, CAST_SERVICE)
        name = b"fn=Forged %d" % n
        records += [dns_record(CAST_SERVICE, 12, dns_name(full)),
                    dns_record(full, 33, struct.pack(">HHH", 0, 0, 9000 + n) + dns_name(host)),
                    dns_record(full, 16, bytes([len(name)]) + name)]
    return dns_answer(records)


def aliases(kind, ssdp_first, ssdp_count, mdns_first, mdns_count):
    ssdp_addresses = addresses_from(ssdp_first, ssdp_count)
    mdns_addresses = addresses_from(mdns_first, mdns_count)
    ssdp_at = (ssdp_addresses or mdns_addresses)[0]
    mdns_at = (mdns_addresses or ssdp_addresses)[0]
    if kind == "stalling":
        def stall(conn, path, action, body):
            time.sleep(60)

        serve_http(stall)
        serve_ssdp(ssdp_at, [(a, ["http://%s:%d/stall%d.xml" % (a, HTTP_PORT, i) for i in range(16)], None)
                             for a in ssdp_addresses])
        serve_mdns(mdns_at, [(a, dns_answer([])) for a in mdns_addresses])
        return
    if kind in ("empty", "forging"):
        serve_ssdp(ssdp_at, [(a, [], b"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:AVTransport:1\r\n\r\n")
                             for a in ssdp_addresses])
        # Large answers a moment apart, so that the querier's receive buffer takes them all.
        serve_mdns(mdns_at, [(a, dns_answer([]) if kind == "empty" else forged_answer(a, 32)) for a in mdns_addresses],
                   0.002 if kind == "forging" else 0)
        return

    def handle(conn, path, action, body):
        answer(conn, "200 OK", description("Alias %s" % conn.getsockname()[0], "/ctl").encode())

    serve_http(handle)
    serve_ssdp(ssdp_at, [(a, ["http://%s:%d/alias.xml" % (a, HTTP_PORT)], None) for a in ssdp_addresses])
    serve_mdns(mdns_at, [(a, cast_device_answer("Alias %s" % a, "alias-" + a.replace(".", "-"),
                                                "alias-%s.local" % a.replace(".", "-"), a, 8009))
                         for a in mdns_addresses])


def full_backlog(address, port):
    """A listener at address:port whose backlog is full: the connections it is offered wait
    unanswered until their senders give up."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(0)
    held = []
    while True:
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex((address, port))
        if not select.select([], [c], [], 0.5)[1]:
            c.close()
            break
        held.append(c)
    return s, held


def forger(r, t):
    def locations():
        for n in range(6):
            yield "http://%s:49494/forged%d.xml" % (r, n)
    serve_ssdp(r, [(r, list(locations()), None)])
    serve_mdns(t, [(t, cast_device_answer("Forged %d" % n, "forged%d" % n, "castdevice.local", t, 9000 + n))
                   for n in range(16)])


def backlogged(a):
    kept = full_backlog(a, 49495)

    def handle(conn, path, action, body):
        answer(conn, "200 OK", description("Renderer behind a full listener", "/ctl").encode())

    serve_http(handle)
    locations = (["http://%s:49495/backlogged%d.xml" % (a, n) for n in range(2)]
                 + ["http://%s:%d/described.xml" % (a, HTTP_PORT)])
    serve_ssdp(a, [(a, [], ("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:AVTransport:1\r\n%s\r\n"
                            % "".join("LOCATION: %s\r\n" % l for l in locations)).encode())])
    return kept


# ---- hold ----------------------------------------------------------------------------------

def hold(url, count, probe, sources):
    m = re.match(r'http://([0-9.]+):(\d+)/', url)
    server = (m.group(1), int(m.group(2)))
    held = []
    for source in sources:
        for _ in range(count):
            s = socket.socket()
            s.bind((source, 0))
            s.connect(server)
            held.append(s)
    # The server takes connections in the order they came: once it has decided this one, it
    # has decided every idle one before it.
    s = socket.socket()
    s.bind((probe, 0))
    s.connect(server)
    s.sendall(b"GET /no-token/x HTTP/1.1\r\n\r\n")
    try:
        got = s.recv(100)
    except OSError:
        got = b""
    s.close()
    still = [c for c in held if not select.select([c], [], [], 0)[0]]
    say("probe answered %r" % got[:12])
    say("held %d of %d" % (len(still), len(held)))
    return held  # kept open for as long as this runs


mode, args = sys.argv[1], sys.argv[2:]
if mode == "hold":
    kept = hold(args[0], int(args[1]), args[2], args[3:])
else:
    kept = {"misbehaving": misbehaving, "flood": flood, "patient": patient, "dripping": dripping, "rival": rival,
            "aliases": aliases, "forger": forger, "backlogged": backlogged, "late": late}[mode](*args)
    say("ready")
while True:
    time.sleep(3600)
