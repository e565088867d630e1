"""The benchmark's delay proxy (bench/latency.py) in front of a scripted
line server, with a scripted client: the round trips counted from its trace,
and the split of a run into the client's turns, the server's turns and the
proxy's passes, which must tile the run exactly and put each pause where it
was taken."""

import os
import socket
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from latency import DelayProxy  # noqa: E402

RTT = 0.02
LINES = 2  # the client's lines before it closes


def serve(listener, greets, pause):
    """Answers each line after `pause` seconds (and greets after it first when
    `greets`); one connection."""
    connection, _ = listener.accept()
    with connection, connection.makefile("rb") as reader:
        if greets:
            time.sleep(pause)
            connection.sendall(b"220 hello\r\n")
        for line in reader:
            time.sleep(pause)
            connection.sendall(b"250 " + line)


def run_client(address, greets, pause):
    """Waits `pause` seconds before connecting and before each line after the
    first server bytes (a client speaking first sends its first line at
    once); returns when it started and ended."""
    start = time.monotonic()
    time.sleep(pause)
    with socket.create_connection(address) as connection, connection.makefile("rb") as reader:
        if greets:
            reader.readline()
            time.sleep(pause)
        for number in range(LINES):
            if number:
                time.sleep(pause)
            connection.sendall(b"line %d\r\n" % number)
            reader.readline()
        time.sleep(pause)
    return start, time.monotonic()


@pytest.mark.parametrize("greets", [True, False], ids=["server-speaks-first", "client-speaks-first"])
@pytest.mark.parametrize("client_pause, server_pause", [(0.03, 0.0), (0.0, 0.03)], ids=["client-slow", "server-slow"])
def test_split_tiles_the_run_and_puts_each_pause_where_it_was_taken(greets, client_pause, server_pause):
    listener = socket.create_server(("127.0.0.1", 0))
    server = threading.Thread(target=serve, args=(listener, greets, server_pause), daemon=True)
    server.start()
    proxy = DelayProxy([(("127.0.0.1", 0), listener.getsockname())], RTT)
    try:
        address = proxy.servers[0].sockets[0].getsockname()
        start, end = run_client(address, greets, client_pause)
        [trace] = proxy.take()
    finally:
        proxy.stop()
        listener.close()
    # The handshake, the greeting (if any), each line's reply.
    assert trace.round_trips() == 1 + greets + LINES
    client, server_time, lateness, passes = trace.split(start, end, proxy.one_way)
    assert passes == 2 * (greets + LINES)
    assert client + server_time + lateness + passes * proxy.one_way == pytest.approx(end - start, abs=1e-9)
    # Each side's pauses: before connecting, after the greeting, before each
    # later line and before closing for the client; before each answer for the
    # server. What else each side and the proxy spend stays well below a pause;
    # a side's pause may also read a little short, as it can start before the
    # proxy has stamped the bytes that begin it.
    client_pauses = client_pause * (1 + greets + LINES)
    server_pauses = server_pause * (greets + LINES)
    slack = 0.025
    assert client == pytest.approx(client_pauses, abs=slack)
    assert server_time == pytest.approx(server_pauses, abs=slack)
    assert 0 <= lateness < slack
