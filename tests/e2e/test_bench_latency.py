"""The benchmark's delays (bench/latency.py), the proxy and the packet link,
in front of a scripted line server, with a scripted client: the round trips
counted from the trace, and the split of a run into the client's turns, the
server's turns and the delay's passes, which must tile the run exactly and
put each pause where it was taken. The link needs a network namespace of its
own (this process moves into one) and /dev/net/tun."""

import os
import socket
import sys
import threading
import time

import pytest

import netns

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from latency import DelayLink, DelayProxy, link_address, link_server, link_unavailable  # noqa: E402

RTT = 0.02
LINES = 2  # the client's lines before it closes
GREETING = [b"220 hello\r\n"]
CONNECT = {"proxy": 0.0, "link": RTT}  # how long the client's connect takes: on loopback, at once
HANDSHAKE_PASSES = {"proxy": 0, "link": 2}  # the SYN and SYN-ACK on the chain of turns


@pytest.fixture(scope="module")
def link():
    if os.geteuid() != 0:
        pytest.skip("the delay link needs root (a tun device in a network namespace of its own)")
    reason = link_unavailable() or netns.enter_private_network()
    if reason:
        pytest.skip(f"no delay link: {reason}")
    delay = DelayLink([2], RTT)
    yield delay
    delay.stop()


def start_delay(request, through):
    """The scripted server's listener, the delay in front of it and the address the client connects to."""
    if through == "proxy":
        listener = socket.create_server(("127.0.0.1", 0))
        proxy = DelayProxy([(("127.0.0.1", 0), listener.getsockname())], RTT)
        return listener, proxy, proxy.servers[0].sockets[0].getsockname()
    delay = request.getfixturevalue("link")
    listener = socket.create_server((link_server(2), 0))
    return listener, delay, (link_address(2), listener.getsockname()[1])


def serve(listener, greeting, pause, gap=0.0, farewell=b""):
    """Greets with the pieces of `greeting` (none: the client speaks first),
    the first after `pause` seconds and each other `gap` seconds after the
    one before, then answers each of the client's LINES lines after `pause`
    seconds, the last answer followed by `farewell` `gap` seconds later;
    reads on to the end, answering nothing more; one connection. Each piece
    goes at once, never held back for the ACK of the one before."""
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with connection, connection.makefile("rb") as reader:
        for number, piece in enumerate(greeting):
            time.sleep(gap if number else pause)
            connection.sendall(piece)
        for number, line in enumerate(reader):
            if number < LINES:
                time.sleep(pause)
                connection.sendall(b"250 " + line)
            if number == LINES - 1 and farewell:
                time.sleep(gap)
                connection.sendall(farewell)


def run_client(address, greets, pause, bye=False):
    """Waits `pause` seconds before connecting and before each line after the
    first server bytes (a client speaking first sends its first line at
    once), and before closing; with `bye` it sends one more line at once and
    reads what came meanwhile before closing. Returns when it started and
    ended, and how long its connect took."""
    start = time.monotonic()
    time.sleep(pause)
    before = time.monotonic()
    with socket.create_connection(address) as connection, connection.makefile("rb") as reader:
        connected = time.monotonic() - before
        if greets:
            reader.readline()
            time.sleep(pause)
        for number in range(LINES):
            if number:
                time.sleep(pause)
            connection.sendall(b"line %d\r\n" % number)
            reader.readline()
        if bye:
            connection.sendall(b"bye\r\n")
        time.sleep(pause)
        if bye:
            reader.readline()
    return start, time.monotonic(), connected


def traced_run(request, through, greeting, client_pause, server_pause, gap=0.0, farewell=b""):
    """One scripted connection through the delay: the client's start, end and
    connect time, the trace and the delay's one-way seconds; with a
    `farewell`, the client says bye on the last answer."""
    listener, delay, address = start_delay(request, through)
    server = threading.Thread(target=serve, args=(listener, greeting, server_pause, gap, farewell), daemon=True)
    server.start()
    try:
        start, end, connected = run_client(address, bool(greeting), client_pause, bye=bool(farewell))
        [trace] = delay.take()
    finally:
        if through == "proxy":
            delay.stop()
        listener.close()
    return start, end, connected, trace, delay.one_way


@pytest.mark.parametrize("through", ["proxy", "link"])
@pytest.mark.parametrize("greets", [True, False], ids=["server-speaks-first", "client-speaks-first"])
@pytest.mark.parametrize("client_pause, server_pause", [(0.03, 0.0), (0.0, 0.03)], ids=["client-slow", "server-slow"])
def test_split_tiles_the_run_and_puts_each_pause_where_it_was_taken(request, through, greets, client_pause,
                                                                    server_pause):
    start, end, connected, trace, one_way = traced_run(request, through, GREETING if greets else [],
                                                       client_pause, server_pause)
    assert CONNECT[through] <= connected < CONNECT[through] + 0.01
    # The handshake, the greeting (if any), each line's reply.
    assert trace.round_trips() == 1 + greets + LINES
    client, server_time, lateness, passes = trace.split(start, end, one_way)
    assert passes == HANDSHAKE_PASSES[through] + 2 * (greets + LINES)
    assert client + server_time + lateness + passes * one_way == pytest.approx(end - start, abs=1e-9)
    # Each side's pauses: before connecting, after the greeting, before each
    # later line and before closing for the client; before each answer for the
    # server. What else each side and the delay spend stays well below a pause;
    # a side's pause may also read a little short, as it can start before the
    # delay has stamped the bytes that begin it.
    client_pauses = client_pause * (1 + greets + LINES)
    server_pauses = server_pause * (greets + LINES)
    slack = 0.025
    assert client == pytest.approx(client_pauses, abs=slack)
    assert server_time == pytest.approx(server_pauses, abs=slack)
    assert 0 <= lateness < slack


@pytest.mark.parametrize("through", ["proxy", "link"])
def test_a_greeting_in_two_pieces_is_one_round_trip(request, through):
    # The client's kernel acknowledges the first piece well before the
    # second: an ACK alone is no client piece, or it would count one more.
    start, end, _, trace, one_way = traced_run(request, through, [b"220 hel", b"lo\r\n"], 0.0, 0.0, gap=0.1)
    assert trace.round_trips() == 2 + LINES
    client, server_time, lateness, passes = trace.split(start, end, one_way)
    assert client + server_time + lateness + passes * one_way == pytest.approx(end - start, abs=1e-9)
    assert server_time == pytest.approx(0.1, abs=0.025)


@pytest.mark.parametrize("through", ["proxy", "link"])
def test_a_close_after_bytes_that_answer_nothing_sent_since_is_no_round_trip(request, through):
    # The client says bye on the answer to its last line and closes after
    # the farewell that followed that answer reached it: the farewell left
    # the server before the bye could reach it (as a TLS close_notify after
    # a reply, the client's own close_notify sent between them).
    start, end, _, trace, one_way = traced_run(request, through, GREETING, 0.03, 0.0, gap=0.005,
                                               farewell=b"221 bye\r\n")
    assert trace.round_trips() == 2 + LINES
    client, server_time, lateness, passes = trace.split(start, end, one_way)
    assert client + server_time + lateness + passes * one_way == pytest.approx(end - start, abs=1e-9)
