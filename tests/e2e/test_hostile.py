"""The built program against a server that misbehaves at one step of the
dialogue, on each of the three ways it connects: TLS from the first byte,
STARTTLS on port 25, plain to localhost on port 25. Whatever the server does,
the run ends with one log line and exit status 1 (or, once the message is
accepted, with success), and the client has sent nothing past the step that
failed: no AUTH line, no password, no message. Port 25 is used inside a
private network namespace."""

import os
import re
import subprocess

import pytest

pytest.register_assert_rewrite("delivery_support")

import netns
from conftest import build_option
from delivery_support import PASSWORD, log_messages, plain_response
from hostile_server import FAULTS, HANDSHAKE, PATHS, REFUSAL, HostileServer, server_context

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]
# A sanitizer's shadow memory and quarantine make its peak RSS no measure of ours.
SANITIZED = build_option("POSTWICK_SANITIZE") == "ON"
GARBAGE_SHOWN = r"short response: \x1b[2J\x00garbage\xff"

# The command line each step's reply answers, as the server receives it.
SENT = {
    "EHLO": b"EHLO localhost",
    "STARTTLS": b"STARTTLS",
    "AUTH": f"AUTH PLAIN {plain_response()}".encode(),
    "MAIL": b"MAIL FROM:<sender@example.org> BODY=8BITMIME",
    "RCPT": b"RCPT TO:<ann@example.net>",
    "DATA": b"DATA",
    "QUIT": b"QUIT",
}


@pytest.fixture(autouse=True, scope="module")
def private_network():
    # Entered before any server thread exists; the TLS cases need none.
    netns.enter_private_network()


def helo_follows(path, index, fault):
    """Whether the client falls back to HELO: only after a reply to the first
    EHLO that is not 250 (the EHLO after STARTTLS has no fallback)."""
    return fault == "garbage" and PATHS[path][index][0] == "EHLO" and not (path == "starttls" and index > 3)


def expected_failure(step, fault, address, helo):
    """The message after "Failed to send email: ", or None for success."""
    if step == "QUIT":
        return None  # the message was accepted before
    if step == HANDSHAKE:
        reason = {"fin": "connection closed by the server", "rst": "connection reset by peer",
                  "garbage": "the server did not answer in TLS (wrong version number)"}[fault]
        return f"TLS handshake with localhost failed: {reason}"
    waiting = "the server's greeting" if step == "greeting" else f"the reply to {step}"
    if fault == "fin":
        return f"connection closed by the server while waiting for {waiting}"
    if fault == "rst":
        return f"read from {address}: connection reset by peer"
    if fault == "garbage":
        if helo:
            return "connection closed by the server while waiting for the reply to HELO"
        return GARBAGE_SHOWN
    limit = "65536 bytes in one line" if fault == "long" else "1048576 bytes in all its lines"
    return f"{waiting.removeprefix('the ')} too long: more than {limit}"


def cases():
    for path, steps in PATHS.items():
        for index, (step, _) in enumerate(steps):
            for fault in FAULTS:
                if step == HANDSHAKE and fault in ("long", "many"):
                    continue  # TLS records are bounded by the TLS layer
                yield pytest.param(path, index, fault, id=f"{path}-{index}-{step}-{fault}")


def sent_before(path, index, fault):
    """The lines the client must have sent when the server fails at step `index`."""
    lines = []
    for step, _ in PATHS[path][:index + 1]:
        if step == "the end of data":
            continue  # the message itself is checked apart
        if step in SENT:
            lines.append(SENT[step])
    if helo_follows(path, index, fault):
        lines.append(b"HELO localhost")
    return lines


@pytest.mark.parametrize("path, index, fault", list(cases()))
def test_misbehaving_server(postwick, ca, path, index, fault):
    if path != "tls":
        netns.require_private_network()
    step = PATHS[path][index][0]
    port = 0 if path == "tls" else 25
    with HostileServer(path, server_context(ca), index, fault, port=port) as server:
        address = f"localhost:{server.port}"
        postwick.configure(address)
        done = postwick.run("-r", "ann@example.net", "-s", "hostile", "-t", "never twice")

    tls_notice = b"SSL mode\n" if path == "tls" else b""
    assert done.stdout == b"TO = [ann@example.net]\n" + tls_notice
    failure = expected_failure(step, fault, address, helo_follows(path, index, fault))
    if failure is None:
        assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    else:
        failures = [f"Failed to send email: {failure}"]
        if step == "greeting" and fault == "rst" and path != "tls":
            # A reset sent right after the server accepts can reach the client
            # before its own connect has completed (seen on a loaded machine):
            # then connecting is what failed.
            failures.append(f"Failed to send email: connect 127.0.0.1:{server.port}: connection reset by peer")
        assert done.status == 1
        assert log_messages(done.stderr) in [[message] for message in failures]
    # Server bytes reach the terminal only escaped: no control character but LF.
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", done.stderr)
    assert server.connections == 1
    lines = [line for line in server.lines() if line in SENT.values() or line == b"HELO localhost"]
    assert lines == sent_before(path, index, fault)
    reached_data = any(name == "the end of data" for name, _ in PATHS[path][:index])
    assert (b"Subject: hostile" in server.received) == (reached_data or step == "the end of data")
    reached_auth = any(name == "AUTH" for name, _ in PATHS[path][:index + 1])
    assert (plain_response().encode() in server.received) == reached_auth
    assert PASSWORD.encode() not in server.received


@pytest.mark.parametrize("path", list(PATHS))
def test_a_refusal_within_the_data_is_reported_although_the_write_breaks(postwick, ca, tmp_path, path):
    # The server answers 552 and closes while megabytes are still to come:
    # the reset breaks the client's next write, and the refusal, which came
    # before it, is what the run reports.
    if path != "tls":
        netns.require_private_network()
    attachment = tmp_path / "large.bin"
    attachment.write_bytes(os.urandom(8 << 20))
    steps = [name for name, _ in PATHS[path]]
    with HostileServer(path, server_context(ca), steps.index("the end of data"), "refuse",
                       port=0 if path == "tls" else 25) as server:
        postwick.configure(f"localhost:{server.port}")
        done = postwick.run("-r", "ann@example.net", "-s", "too large", "-a", str(attachment))

    assert done.status == 1
    assert log_messages(done.stderr) == [f"Failed to send email: {REFUSAL.decode().strip()}"]
    # The command, as a line: 8 MiB of random base64 holds the letters QUIT
    # somewhere about once in ten runs.
    assert b"QUIT" not in server.lines()


@pytest.mark.parametrize("path", ["tls", "plain"])
def test_a_greeting_that_forges_a_log_line_is_shown_escaped(postwick, ca, path):
    # On a terminal the raw greeting would show a success line and hide the rest.
    if path != "tls":
        netns.require_private_network()
    greeting = b"554 x\r2026/12/21 11:00:00 send successfully ... \x1b[8m\r\n"
    with HostileServer(path, server_context(ca), port=0 if path == "tls" else 25,
                       replies={"greeting": greeting}) as server:
        postwick.configure(f"localhost:{server.port}")
        done = postwick.run("-r", "ann@example.net")

    assert done.status == 1
    assert log_messages(done.stderr) == [
        r"Failed to send email: 554 x\r2026/12/21 11:00:00 send successfully ... \x1b[8m"]
    assert server.lines() == []

# Memory: a server that never ends its reply costs no more than a reply of the
# longest size kept. Peak RSS is measured by GNU time, which starts the
# program from its own small process (a fork of this Python process would
# count Python's memory as the program's).

MEMORY_MARGIN_KIB = 4096
TIME = "/usr/bin/time"


def peak_rss_kib(install, ca, ca_bundle, path, index, fault, tmp_path):
    with HostileServer(path, server_context(ca), index, fault,
                       port=0 if path == "tls" else 25) as server:
        program = install(f"[global]\nSEND_MAIL = sender@example.org\nMAIL_KEY = {PASSWORD}\n"
                          f"SMTP_SERVER = localhost:{server.port}\n")
        report = tmp_path / f"rss-{path}-{index}-{fault}"
        done = subprocess.run([TIME, "-f", "%M", "-o", str(report), program, "-r", "ann@example.net"],
                              env={"SSL_CERT_FILE": str(ca_bundle), "PATH": "/usr/bin:/bin"},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return done, int(report.read_text().split()[-1])


@pytest.mark.parametrize("path", ["plain", "tls"])
def test_endless_replies_keep_memory_near_a_normal_run(install, ca, ca_bundle, path, tmp_path):
    if not os.access(TIME, os.X_OK):
        pytest.skip(f"needs {TIME} (Debian package time)")
    if path != "tls":
        netns.require_private_network()
    normal, normal_kib = peak_rss_kib(install, ca, ca_bundle, path, None, None, tmp_path)
    assert normal.returncode == 0, normal.stderr
    steps = [name for name, _ in PATHS[path]]
    figures = [f"normal run {normal_kib} KiB"]
    for step in ("greeting", "EHLO"):
        for fault in ("long", "many"):
            done, kib = peak_rss_kib(install, ca, ca_bundle, path, steps.index(step), fault, tmp_path)
            assert done.returncode == 1 and b" too long: more than " in done.stderr, done.stderr
            figures.append(f"{fault} {step} {kib} KiB")
            if not SANITIZED:
                assert kib <= normal_kib + MEMORY_MARGIN_KIB, ", ".join(figures)
    print(f"peak RSS, {path} path: " + ", ".join(figures))
