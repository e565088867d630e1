"""A misbehaving SMTP server on loopback for end-to-end runs of postwick.

It plays a fixed, well-formed dialogue for one of the three ways postwick
connects (TLS from the first byte, STARTTLS on port 25, plain), and at one
chosen step misbehaves instead of answering:

  fin       closes the connection (FIN, no TLS close_notify)
  rst       resets it (SO_LINGER 0: RST)
  garbage   answers with GARBAGE, a line of control characters and bad bytes;
            then closes on the client's next line, should one come
  long      answers with one line that never ends
  many      answers with continuation lines that never end
  refuse    (within the data only) answers REFUSAL after the first 64 KiB of
            the message and closes without reading the rest, which makes the
            kernel reset the connection, as a server that refuses an
            oversized message does
Every byte the client sent (after TLS, as the server read it) is recorded.
"""

import socket
import ssl
import struct

from loopback_server import LoopbackServer

GARBAGE = b"\x1b[2J\x00garbage\xff\r\n"
REFUSAL = b"552 5.3.4 Message size exceeds fixed limit\r\n"
FAULTS = ("fin", "rst", "garbage", "long", "many")
HANDSHAKE = "handshake"

_EHLO_AUTH = b"250-mx.postwick.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"
_TRANSACTION = [
    ("AUTH", b"235 2.7.0 ok\r\n"),
    ("MAIL", b"250 2.1.0 ok\r\n"),
    ("RCPT", b"250 2.1.5 ok\r\n"),
    ("DATA", b"354 go ahead\r\n"),
    ("the end of data", b"250 2.0.0 queued\r\n"),
    ("QUIT", b"221 2.0.0 bye\r\n"),
]

# Each path: its steps in order, as (name, reply). The name is the step as
# postwick's failure texts name its reply; "greeting" is the server's own
# first reply and HANDSHAKE the TLS handshake.
PATHS = {
    "tls": [(HANDSHAKE, None), ("greeting", b"220 mx.postwick.test ESMTP\r\n"),
            ("EHLO", _EHLO_AUTH), *_TRANSACTION],
    "starttls": [("greeting", b"220 mx.postwick.test ESMTP\r\n"),
                 ("EHLO", b"250-mx.postwick.test\r\n250 STARTTLS\r\n"),
                 ("STARTTLS", b"220 2.0.0 ready\r\n"), (HANDSHAKE, None),
                 ("EHLO", _EHLO_AUTH), *_TRANSACTION],
    "plain": [("greeting", b"220 mx.postwick.test ESMTP\r\n"), ("EHLO", _EHLO_AUTH), *_TRANSACTION],
}


class HostileServer(LoopbackServer):
    """Serves one connection for `path`, misbehaving with `fault` at step
    number `fault_at` (None: a normal dialogue); `replies` replaces the reply
    of the steps it names."""

    def __init__(self, path, context, fault_at=None, fault=None, host="127.0.0.1", port=0, replies=None):
        super().__init__(host, port)
        self.steps = [(name, (replies or {}).get(name, reply)) for name, reply in PATHS[path]]
        self.fault_at = fault_at
        self.fault = fault
        self.context = context
        self.received = b""
        self.connections = 0
        self.error = None

    def lines(self):
        """The client's lines, CR LF removed."""
        return [line.removesuffix(b"\r") for line in self.received.split(b"\n")[:-1]]

    def _serve(self):
        self._listener.settimeout(20)
        try:
            raw, _ = self._listener.accept()
        except OSError as error:
            self.error = error
            return
        self.connections += 1
        raw.settimeout(20)
        self._sock = raw
        self._buffer = b""
        try:
            self._dialogue()
        except OSError as error:  # the client went away: expected after a fault
            self.error = error
        finally:
            self._sock.close()

    def _dialogue(self):
        for index, (name, reply) in enumerate(self.steps):
            faulty = index == self.fault_at
            if name == HANDSHAKE:
                if faulty:
                    self._sock.recv(65536)  # the ClientHello, so that closing sends FIN, not RST
                    return self._misbehave(name, "220")
                self._sock = self.context.wrap_socket(self._sock, server_side=True)
                continue
            if name == "the end of data" and faulty and self.fault == "refuse":
                while len(self.received) < 65536 and self._read_line() not in (b".", None):
                    pass
                self._sock.sendall(REFUSAL)
                return
            if name == "the end of data":
                while self._read_line() not in (b".", None):
                    pass
            elif name != "greeting" and self._read_line() is None:
                return
            if faulty:
                return self._misbehave(name, reply[:3].decode())
            self._sock.sendall(reply)
        self._read_line()

    def _misbehave(self, name, code):
        if self.fault == "fin":
            return
        if self.fault == "rst":
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if self.fault == "garbage":
            self._sock.sendall(GARBAGE)
            self._read_line()
            return
        # Endless: the client must give up and close; its closing ends the sending.
        if self.fault == "long":
            self._sock.sendall(code.encode() + b" ")
            piece = b"x" * 16384
        else:
            piece = (code.encode() + b"-" + b"x" * 60 + b"\r\n") * 256
        while True:
            self._sock.sendall(piece)

    def _read_line(self):
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(65536)
            if not chunk:
                return None
            self._buffer += chunk
            self.received += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.removesuffix(b"\r")


def server_context(ca):
    """A context for the CA's certificate without session tickets, so that a
    fault right after the handshake meets no unread bytes."""
    context = ca.server_context()
    context.num_tickets = 0
    return context
