"""The benchmark's latency mode: clients through a delay in front of a private
Postfix, at a chosen round trip (this kernel has no netem).

The delay is a packet link by default (`DelayLink`): a tun device whose every
packet, the TCP handshake's included, is held for half the round trip and
then handed back to the kernel, so that a run takes the time it takes on a
real path. Where there is no /dev/net/tun, a userspace proxy (`DelayProxy`)
relays the bytes of each connection instead.

Either records when the client's bytes arrived and when the server's bytes
were handed to the client. From that trace it counts the client's round
trips: a round trip is the client waiting for bytes from the server before it
can go on, i.e. each time the client sends (or closes) after server bytes
reached it since it last sent, the TCP handshake included. On loopback the
kernel completes the handshake at once, so the proxy stands in for its half
of it (the server sees the connection half a round trip after the client's
connect returns, as it would see the final ACK) and the report adds the
client's half (one round trip) to the wall time measured: exact for a client
whose connect blocks; a client doing local work while its connect is in
flight gets no credit for that there. The link delays the handshake itself
and needs none of this. See bench/README.md."""

import asyncio
import collections
import ctypes
import fcntl
import os
import select
import shutil
import socket
import statistics
import struct
import subprocess
import threading
import time

# The fewest round trips a correct client can make on each path, small
# message, any number of recipients, TCP handshake counted: TLS from the first
# byte: handshake, TLS (1-RTT), greeting, EHLO, AUTH with an initial
# response, MAIL..DATA pipelined, message and QUIT together. STARTTLS adds
# EHLO before and the STARTTLS reply; plain has no TLS.
FEWEST = {"TLS from the first byte": 7, "STARTTLS on 25": 9, "plain": 6}


class Trace:
    """One connection through the delay, as (kind, time, size, since) events:
    "connect" when the client's connection reached the delay, "client" and
    "client-eof" for what the client sent as it reached the delay,
    "server-open" when the proxy's own connection to Postfix was made (when
    Postfix sees the client), "to-server" when a client piece was delivered to
    Postfix, "from-server" when Postfix's bytes reached the delay and "server"
    when they were handed to the client; `since` is, for a piece passed on,
    when it reached the delay; `one_way`, the delay's seconds each way. A
    link's trace (`handshake`) has the TCP handshake in it: the client's SYN
    is its "connect" and, delivered, a "to-server"; the SYN-ACK is
    "from-server" and "server"; the ACK that completes the handshake is a
    "client" piece (a server that speaks first answers it) and "to-server"."""

    def __init__(self, one_way, handshake=False):
        self.one_way, self.handshake = one_way, handshake
        self.events = []
        self.lags = []  # how much later than due the delay passed each piece on
        self.closed = threading.Event()

    def add(self, kind, size=0, since=None, at=None):
        self.events.append((kind, time.monotonic() if at is None else at, size, since))

    def round_trips(self):
        """Each time the client sent (or closed) after server bytes reached it
        since it last sent, the TCP handshake included; server bytes that left
        before the client's latest could reach the server answer none of
        those, and the client, which sent since, was not waiting for them
        (a server's reply and its TLS close_notify come as two packets, and a
        client often sends its own close_notify between them, then closes)."""
        count = 0 if self.handshake else 1  # the proxy's stand-in for the TCP handshake
        waiting = False
        sent = None  # when the client's latest bytes reached the delay
        for kind, at, _, since in self.events:
            if kind == "server":
                waiting = waiting or sent is None or since >= sent + self.one_way
            elif kind in ("client", "client-eof"):
                if waiting:
                    count += 1
                    waiting = False
                sent = at
        return count

    def split(self, start, end, one_way):
        """The run from `start` (before the client process was started) to
        `end` (its exit) cut along the chain of turns, walked back from the
        exit: the client's turn from the last server bytes handed to it before
        its next bytes (or from its start) to those bytes; each one-way pass of
        the delay; and Postfix's turn from a piece delivered to it (or the
        proxy's connection to it) to the answer that piece's turn ends with.
        The three add up to end - start exactly. Returns client seconds,
        server seconds, the delay's lateness on the chain and the one-way
        passes on it."""
        handed = [(t, since) for kind, t, _, since in self.events if kind == "server"]
        delivered = [(t, since) for kind, t, _, since in self.events if kind == "to-server"]
        accepted = next((t for kind, t, _, _ in self.events if kind == "connect"), start)
        delivered += [(t, accepted) for kind, t, _, _ in self.events if kind == "server-open"]
        client = server = lateness = 0.0
        passes = 0
        turn = end  # where the client's turn ends, walking back
        while True:
            last = max((item for item in handed if item[0] <= turn), default=None)
            if last is None:
                client += turn - start
                return client, server, lateness, passes
            client += turn - last[0]
            answered = last[1]  # the answer reached the delay
            lateness += last[0] - answered - one_way
            cause = max((item for item in delivered if item[0] <= answered), default=None)
            if cause is None:  # Postfix spoke before anything reached it: not a delayed run
                raise ValueError("server bytes before the connection reached the server")
            server += answered - cause[0]
            lateness += cause[0] - cause[1] - one_way
            passes += 2
            turn = cause[1]
            handed = [item for item in handed if item[0] <= turn]
            delivered = [item for item in delivered if item[0] <= turn]


_EARLY = 0.002


def _quick_ack(transport):
    """Acknowledges what arrives at once (Linux forgets the setting after a
    while, so it is set again on every read). Without it loopback delays an
    ACK by up to 40 ms, and a peer whose second small write waits for the ACK
    of its first (Nagle) would stall for that long, whatever the round trip."""
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass


class _Direction:
    """Bytes (None for end of stream) held for `delay` seconds, in order."""

    def __init__(self, loop, delay, on_write=None):
        self.loop, self.delay, self.on_write = loop, delay, on_write
        self.queue = collections.deque()
        self.target = None
        self.timer = None
        self.done = False
        self.lags = []  # how late each piece went on, seconds

    def push(self, data):
        self.queue.append((self.loop.time() + self.delay, data))
        self._schedule()

    def attach(self, target):
        self.target = target
        self._schedule()

    def _schedule(self):
        if self.timer is None and self.queue and self.target is not None:
            # The event loop's timers wake up to a millisecond late (epoll's
            # timeout is in whole ms): wake early and sleep the rest precisely.
            self.timer = self.loop.call_at(self.queue[0][0] - _EARLY, self._flush)

    def _flush(self):
        self.timer = None
        remaining = self.queue[0][0] - self.loop.time()
        if remaining > 0:
            time.sleep(remaining)
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now + 0.0001:
            due, data = self.queue.popleft()
            self.lags.append(now - due)
            if self.target.is_closing():
                self.queue.clear()
                break
            if data is None:
                self.done = True
                try:
                    self.target.write_eof()
                except (OSError, NotImplementedError, RuntimeError):  # the peer is gone already
                    self.target.close()
            else:
                # Stamped before the write: once the bytes are written the
                # peer may act on them before this thread stamps anything.
                handed = time.monotonic()
                self.target.write(data)
                if self.on_write:
                    self.on_write(len(data), due - self.delay, handed)
        self._schedule()


class _Connection(asyncio.Protocol):
    def __init__(self, proxy, backend):
        self.proxy, self.backend = proxy, backend
        self.trace = Trace(proxy.one_way)
        loop = proxy.loop
        self.to_client = _Direction(loop, proxy.one_way,
                                    lambda size, since, at: self.trace.add("server", size, since, at=at))
        self.to_server = _Direction(loop, proxy.one_way,
                                    lambda size, since, at: self.trace.add("to-server", size, since, at=at))
        self.client = self.server = None
        self.client_ended = self.closed_by_proxy = False

    def connection_made(self, transport):
        self.client = transport
        self.trace.add("connect")
        _quick_ack(transport)
        self.to_client.attach(transport)
        self.proxy.record(self.trace)
        # The server sees the connection when the handshake's last ACK arrives.
        self.proxy.loop.call_later(self.proxy.one_way, lambda: asyncio.ensure_future(self._connect()))

    async def _connect(self):
        loop = self.proxy.loop
        try:
            transport, _ = await loop.create_connection(lambda: _Backend(self), *self.backend)
        except OSError:
            self.client.close()
            return
        if self.client.is_closing():
            transport.close()
            return
        self.server = transport
        self.trace.add("server-open")
        self.to_server.attach(transport)

    def data_received(self, data):
        _quick_ack(self.client)
        self.trace.add("client", len(data))
        self.to_server.push(data)

    def eof_received(self):
        self.client_ended = True
        self.trace.add("client-eof")
        self.to_server.push(None)
        self._close_when_done()
        return True

    def connection_lost(self, exc):
        if not self.client_ended and not self.closed_by_proxy:
            # A client that closes with bytes unread resets the connection:
            # no end of stream arrives, but it has ended all the same.
            self.trace.add("client-eof")
            self.to_server.push(None)
        self.trace.lags = self.to_client.lags + self.to_server.lags
        self.trace.closed.set()
        if self.server is not None:
            self.proxy.loop.call_later(self.proxy.one_way, self.server.close)

    def server_eof(self):
        self.to_client.push(None)
        self._close_when_done()

    def _close_when_done(self):
        def check():
            if self.to_client.done and self.to_server.done:
                self.closed_by_proxy = True
                self.client.close()
                if self.server is not None:
                    self.server.close()
        self.proxy.loop.call_later(self.proxy.one_way + 0.001, check)


class _Backend(asyncio.Protocol):
    def __init__(self, connection):
        self.connection = connection

    def connection_made(self, transport):
        self.transport = transport
        _quick_ack(transport)

    def data_received(self, data):
        _quick_ack(self.transport)
        self.connection.trace.add("from-server", len(data))
        self.connection.to_client.push(data)

    def eof_received(self):
        self.connection.server_eof()
        return True

    def connection_lost(self, exc):
        connection = self.connection

        def close():
            connection.closed_by_proxy = True
            connection.client.close()
        connection.proxy.loop.call_later(connection.proxy.one_way, close)


class _Traces:
    """The traces of a delay's connections, handed over once closed."""

    def __init__(self):
        self.traces = []
        self.lock = threading.Lock()

    def record(self, trace):
        with self.lock:
            self.traces.append(trace)

    def take(self):
        """The connections since the last call, each once it has closed."""
        with self.lock:
            traces, self.traces = self.traces, []
        for trace in traces:
            trace.closed.wait(5)
        return traces


class DelayProxy(_Traces):
    """Listens on each (listen, backend) pair of `routes` and relays every
    connection with half of `rtt` seconds each way, on a thread of its own."""
    handshake = False  # the kernel completes it at once: not in the traces, nor in the wall time

    def __init__(self, routes, rtt):
        super().__init__()
        self.one_way = rtt / 2
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.servers = []
        for listen, backend in routes:
            future = asyncio.run_coroutine_threadsafe(
                self.loop.create_server(lambda backend=backend: _Connection(self, backend), *listen,
                                        reuse_address=True), self.loop)
            self.servers.append(future.result(10))

    def stop(self):
        async def close():
            for server in self.servers:
                server.close()
                await server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


_TUNSETIFF = 0x400454CA
_IFF_TUN = 0x0001
_IFF_NO_PI = 0x1000
_PR_SET_TIMERSLACK = 29
_FIN, _SYN, _RST, _ACK = 0x01, 0x02, 0x04, 0x10
LINK_CLIENT = "10.77.0.1"
_LINK_CLIENT = socket.inet_aton(LINK_CLIENT)


def link_server(host):
    """Where a server behind the link listens: 10.77.0.N."""
    return f"10.77.0.{host}"


def link_address(host):
    """Where the clients reach the server 10.77.0.N through the link: 10.77.1.N."""
    return f"10.77.1.{host}"


def link_unavailable():
    """None when a link can be made here, else why not."""
    if not os.path.exists("/dev/net/tun"):
        return "there is no /dev/net/tun"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "/dev/net/tun is not open to this user"
    if shutil.which("ip") is None:
        return "ip(8) of iproute2 is missing"
    return None


class _Flow:
    """What the link knows of one connection."""

    def __init__(self, one_way):
        self.trace = Trace(one_way, handshake=True)
        self.acked = False  # the client's ACK of the SYN-ACK has been seen
        self.client_ended = False  # its FIN or RST has been seen
        self.ended = set()  # the ends delivered: "client", "server" (a FIN), "reset"


class DelayLink(_Traces):
    """A tun device, `name`, in this process's network namespace (one of its
    own: the routes and addresses below are set in it), delaying every packet
    by half of `rtt` seconds, on a thread of its own. The clients' address is
    10.77.0.1; for each N of `hosts` (N >= 2) a server listens on 10.77.0.N
    (`link_server`), and the clients reach it as 10.77.1.N (`link_address`),
    which the kernel routes out of the tun. Each packet read from it has the
    third octets of its source and destination swapped and is written back
    after the delay: 10.77.0.1 -> 10.77.1.N arrives as 10.77.1.1 -> 10.77.0.N
    to the server, and the server's answers to 10.77.1.1 come out of the tun
    too and go back as 10.77.1.N -> 10.77.0.1. The swap leaves the
    ones'-complement sum of the addresses, and so the IP and TCP checksums,
    as they were."""
    handshake = True  # delayed as every packet: in the traces and in the wall time

    def __init__(self, hosts, rtt, name="pwlink"):
        super().__init__()
        self.one_way = rtt / 2
        self.flows = {}  # (server host, server port, client port): _Flow
        self.queue = collections.deque()  # (due, packet, what to record when it is delivered)
        self.fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
        self.wake, self.waker = os.pipe()
        try:
            fcntl.ioctl(self.fd, _TUNSETIFF, struct.pack("16sH", name.encode(), _IFF_TUN | _IFF_NO_PI))
            sysctls = {"ipv4": {"rp_filter": "0", "accept_local": "1"}, "ipv6": {"disable_ipv6": "1"}}
            for family, settings in sysctls.items():
                for setting, value in settings.items():
                    path = f"/proc/sys/net/{family}/conf/{name}/{setting}"
                    if os.path.exists(path):
                        with open(path, "w") as out:
                            out.write(value)
            commands = [["link", "set", name, "mtu", "1500", "up"]]
            commands += [["address", "add", f"{address}/32", "dev", name]
                         for address in [LINK_CLIENT, *map(link_server, hosts)]]
            commands.append(["route", "add", "10.77.1.0/24", "dev", name, "src", LINK_CLIENT])
            for command in commands:
                subprocess.run(["ip", *command], check=True, capture_output=True)
        except BaseException:
            os.close(self.fd)
            raise
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        os.write(self.waker, b"x")
        self.thread.join(10)
        # The device, its addresses and its route go with its last descriptor.
        for fd in (self.fd, self.wake, self.waker):
            os.close(fd)

    def _run(self):
        # select's timeout is in microseconds (epoll's in whole ms); the
        # thread's default timer slack would add up to 50 us to each wake-up.
        try:
            ctypes.CDLL(None).prctl(_PR_SET_TIMERSLACK, 1, 0, 0, 0)
        except (OSError, AttributeError):
            pass
        while True:
            timeout = max(0.0, self.queue[0][0] - time.monotonic()) if self.queue else None
            readable, _, _ = select.select([self.fd, self.wake], [], [], timeout)
            if self.wake in readable:
                return
            if self.fd in readable:
                while True:
                    try:
                        packet = os.read(self.fd, 65536)
                    except BlockingIOError:
                        break
                    if packet[0] >> 4 == 4:  # the kernel's IPv6 chatter goes nowhere
                        now = time.monotonic()
                        self.queue.append((now + self.one_way, packet, self._arrived(packet, now)))
            while self.queue and self.queue[0][0] <= time.monotonic():
                due, packet, delivered = self.queue.popleft()
                swapped = bytearray(packet)
                swapped[14], swapped[18] = packet[18], packet[14]
                # Stamped before the write, as the proxy stamps its pieces.
                now = time.monotonic()
                try:
                    os.write(self.fd, swapped)
                except OSError:
                    pass  # as a real link loses one
                if delivered is not None:
                    flow, kind, size, since, end = delivered
                    flow.trace.lags.append(now - due)
                    if kind:
                        flow.trace.add(kind, size, since, at=now)
                    if end:
                        flow.ended.add(end)
                        if "reset" in flow.ended or len(flow.ended) == 2:
                            flow.trace.closed.set()

    def _arrived(self, packet, now):
        """Records a packet's arrival in its connection's trace; returns None
        for a packet of no connection traced, else what to record when it is
        delivered: (flow, the event's kind or None, size, `since`, the end it
        brings: "client" or "server" for a side's FIN, "reset", or None)."""
        if len(packet) < 40 or packet[0] != 0x45 or packet[9] != socket.IPPROTO_TCP:
            return None  # TCP alone is traced, and the kernel sends no IP options here
        source_port, destination_port = struct.unpack_from("!HH", packet, 20)
        flags = packet[33]
        size = struct.unpack_from("!H", packet, 2)[0] - 20 - (packet[32] >> 4) * 4
        from_client = packet[12:16] == _LINK_CLIENT
        if from_client:
            key = packet[19], destination_port, source_port
        else:
            key = packet[15], source_port, destination_port
        flow = self.flows.get(key)
        if from_client and flags & _SYN:
            if flow is not None and not flow.trace.closed.is_set():
                return None  # the SYN sent again
            flow = self.flows[key] = _Flow(self.one_way)
            flow.trace.add("connect", at=now)
            self.record(flow.trace)
            return flow, "to-server", 0, now, None
        if flow is None or flow.trace.closed.is_set():
            return None
        kind = None
        if from_client:
            # The ACK of the SYN-ACK is a client piece: a server that speaks
            # first answers it. Other ACKs alone are not: each would count as
            # a round trip.
            if size > 0 or not flow.acked and flags & _ACK and not flags & (_FIN | _RST):
                flow.acked = True
                flow.trace.add("client", size, at=now)
                kind = "to-server"
            if flags & (_FIN | _RST) and not flow.client_ended:
                flow.client_ended = True
                flow.trace.add("client-eof", at=now)
        elif size > 0 or flags & _SYN:
            flow.trace.add("from-server", size, at=now)
            kind = "server"
        end = "reset" if flags & _RST else ("client" if from_client else "server") if flags & _FIN else None
        return flow, kind, size, now, end


def in_own_mount_namespace():
    # bench/run starts this in a new mount namespace; whoever started bench/run is outside it.
    return os.readlink("/proc/self/ns/mnt") != os.readlink(f"/proc/{os.getppid()}/ns/mnt")


def _require_own_mount_namespace(what):
    if not in_own_mount_namespace():
        raise SystemExit(f"{what} need the benchmark's own mount namespace (run it through bench/run)")


def private_localhost(work, address):
    """/etc/hosts with the name localhost given to `address` alone (and taken
    from the addresses it named), bind-mounted in this process's own mount
    namespace: postwick sends a password without TLS only to a server named
    localhost (or a loopback address), and through the link the plain path's
    Postfix is at `address`."""
    _require_own_mount_namespace("a private localhost")
    lines = [f"{address} localhost\n"]
    with open("/etc/hosts") as hosts:
        for line in hosts:
            fields = line.split("#", 1)[0].split()
            names = [name for name in fields[1:] if name != "localhost"]
            if names or len(fields) != 2:
                lines.append(" ".join(fields[:1] + names) + "\n" if fields else line)
    path = os.path.join(work, "hosts")
    with open(path, "w") as out:
        out.writelines(lines)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def private_system_trust_store(work, ca):
    """The system's trust store (/etc/ssl/certs: the PEM files, their hashed
    links and the bundle) copied, with the private CA added as the system's
    tools add one, and bind-mounted over /etc/ssl/certs in this process's own
    mount namespace (bench/run starts it in one). Returns the number of roots."""
    _require_own_mount_namespace("the system's roots")
    copy = os.path.join(work, "system-certs")
    shutil.copytree("/etc/ssl/certs", copy, symlinks=True)
    shutil.copy(ca, os.path.join(copy, "postwick-bench-ca.pem"))
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                  capture_output=True, text=True).stdout.strip()
    suffix = 0
    while os.path.lexists(os.path.join(copy, f"{subject_hash}.{suffix}")):
        suffix += 1
    os.symlink("postwick-bench-ca.pem", os.path.join(copy, f"{subject_hash}.{suffix}"))
    bundle = os.path.join(copy, "ca-certificates.crt")
    with open(bundle, "ab") as out, open(ca, "rb") as private:
        out.write(private.read())
    subprocess.run(["mount", "--bind", copy, "/etc/ssl/certs"], check=True)
    with open(bundle, "rb") as roots:
        return roots.read().count(b"-----BEGIN CERTIFICATE-----")


def summarize(runs, rtt, handshake):
    """Medians of the runs, each (measured wall seconds, round trips, the
    delay's trace split: client, server, lateness, one-way passes, and CPU
    seconds): wall time (the handshake's round trip added unless `handshake`:
    a link's runs, which waited for it), the round trips counted (and their
    range), the local time (each run's wall time less its round trips times
    the round trip) and its split, and how far the split misses the local
    time beyond the lateness, the largest of the runs."""
    walls = [run["wall"] + (0 if handshake else rtt) for run in runs]
    trips = [run["trips"] for run in runs]
    locals_ = [wall - count * rtt for wall, count in zip(walls, trips)]
    misses = [local - run["client"] - run["server"] - run["lateness"] for local, run in zip(locals_, runs)]
    return {"wall": statistics.median(walls), "fastest": min(walls), "slowest": max(walls),
            "trips": statistics.median(trips), "trips_range": (min(trips), max(trips)),
            "local": statistics.median(locals_),
            **{key: statistics.median(run[key] for run in runs) for key in ("client", "server", "lateness", "cpu")},
            "cpu_range": (min(run["cpu"] for run in runs), max(run["cpu"] for run in runs)),
            "client_range": (min(run["client"] for run in runs), max(run["client"] for run in runs)),
            "miss": max(misses, key=abs)}
