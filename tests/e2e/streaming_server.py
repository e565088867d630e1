"""An SMTP server on loopback for messages too large, or too finely timed, for
the recording server: TLS from the first byte, a fixed well-formed dialogue,
and the message data read in large pieces and handed to a consumer instead of
being kept line by line.

It can pause once within the data: after `pause_after` bytes it stops reading
and calls `on_pause()`, then reads on. Its receive buffer is small, so that a
client that has sent that much is still far from the end of a large message
while the server pauses.
"""

import socket

from loopback_server import LoopbackServer

EHLO = b"250-mx.postwick.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"
END_OF_DATA = b"\r\n.\r\n"


class StreamingServer(LoopbackServer):
    join_seconds = 120

    def __init__(self, context, consume=None, pause_after=None, on_pause=None):
        super().__init__()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.context = context
        self.consume = consume or (lambda piece: None)
        self.pause_after = pause_after
        self.on_pause = on_pause
        self.commands = []  # the client's command lines, CR LF removed
        self.data_bytes = 0  # bytes of message data received
        self.terminated = False  # whether the data ended with its terminating line
        self.error = None

    def __exit__(self, *exc):
        super().__exit__(*exc)
        if self.error is not None and not isinstance(self.error, OSError):
            raise self.error

    def _serve(self):
        try:
            self._listener.settimeout(30)
            raw, _ = self._listener.accept()
            raw.settimeout(60)
            with self.context.wrap_socket(raw, server_side=True) as sock:
                self._sock = sock
                self._buffer = b""
                self._dialogue()
        except Exception as error:  # reported by __exit__; OSError: the client went away
            self.error = error

    def _dialogue(self):
        self._sock.sendall(b"220 mx.postwick.test ESMTP\r\n")
        replies = {"EHLO": EHLO, "AUTH": b"235 2.7.0 ok\r\n", "MAIL": b"250 2.1.0 ok\r\n",
                   "RCPT": b"250 2.1.5 ok\r\n", "QUIT": b"221 2.0.0 bye\r\n"}
        while (line := self._read_line()) is not None:
            self.commands.append(line.decode(errors="replace"))
            verb = line.split(b" ", 1)[0].decode(errors="replace").upper()
            if verb == "DATA":
                self._sock.sendall(b"354 go ahead\r\n")
                if not self._read_data():
                    return
                self._sock.sendall(b"250 2.0.0 queued\r\n")
                continue
            self._sock.sendall(replies.get(verb, b"502 5.5.2 unknown\r\n"))
            if verb == "QUIT":
                return

    def _read_line(self):
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(4096)
            if not chunk:
                return None
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.removesuffix(b"\r")

    def _read_data(self):
        """Reads to the terminating line (True) or to the end of the connection
        (False). The client waits for the reply once it has sent the terminating
        line, so that line ends what has arrived; dot-stuffing keeps it out of
        the data before."""
        pending, self._buffer = self._buffer, b""
        tail = b""
        while True:
            if pending:
                self.data_bytes += len(pending)
                tail = (tail + pending)[-len(END_OF_DATA):]
                self.consume(pending)
                if tail == END_OF_DATA:
                    self.terminated = True
                    return True
            if self.pause_after is not None and self.data_bytes >= self.pause_after:
                self.pause_after = None
                self.on_pause()
            pending = self._sock.recv(1 << 20)
            if not pending:
                return False
