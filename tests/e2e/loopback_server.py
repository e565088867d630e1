"""The frame of the scripted test servers: a listener on loopback whose
connection is served in a thread of its own while a `with` block runs."""

import socket
import threading


class LoopbackServer:
    join_seconds = 30  # how long leaving the block waits for the dialogue to end

    def __init__(self, host="127.0.0.1", port=0):
        self._listener = socket.create_server((host, port))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._thread.join(self.join_seconds)
        self._listener.close()

    def _serve(self):
        raise NotImplementedError
