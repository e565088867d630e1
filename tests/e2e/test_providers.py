"""The keys for the providers users have, end to end against aiosmtpd:
SMTP_TLS on ports the port alone would not choose, MAIL_AUTH = none and
oauth2 (OAUTHBEARER and XOAUTH2 with the server checking the token, on both
paths), a login name of its own, and a key from MAIL_KEY_COMMAND: when it
runs, what it sees, and how it fails. The port-25 cases need a private
network namespace; the others run without one."""

import base64
import os
import pty
import select
import subprocess
import time

import pytest

pytest.register_assert_rewrite("delivery_support")

import netns
from conftest import run
from delivery_support import PASSWORD, SENDER, SENDER_PATH, log_messages, parse_message
from smtp_server import OAUTH_DUMMIES, OAUTH_MECHANISMS

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]
NO_NOTICE = b"TO = [ann@example.net]\n"
TLS_NOTICE = NO_NOTICE + b"SSL mode\n"
TOKEN = "ya29.a0Af-token-of-the-test"
TRANSACTION = [f"MAIL FROM:<{SENDER_PATH}> BODY=8BITMIME SMTPUTF8", "RCPT TO:<ann@example.net>", "DATA", "QUIT"]


@pytest.fixture(autouse=True, scope="module")
def private_network():
    # Before any server thread exists; only the port-25 cases need it.
    netns.enter_private_network()


def lines_with_tls(server):
    """The verbs of the dialogue, each marked with whether it came over TLS."""
    return [("TLS " if c.tls else "plain ") + c.line.split(" ")[0] for c in server.commands]


# The path and the AUTH by SMTP_TLS and MAIL_AUTH: label, the server's
# options, the port-25 need, the host, the keys, the standard output and the
# dialogue's verbs.
PATHS = [
    ("starttls on a port not written 25", dict(tls="starttls"), False, "localhost", "SMTP_TLS = starttls\n",
     NO_NOTICE, ["plain EHLO", "plain STARTTLS", "TLS EHLO", "TLS AUTH", "TLS MAIL", "TLS RCPT", "TLS DATA",
                 "TLS QUIT"]),
    ("implicit on port 25", dict(tls="implicit", port=25), True, "localhost", "SMTP_TLS = implicit\n",
     TLS_NOTICE, ["TLS EHLO", "TLS AUTH", "TLS MAIL", "TLS RCPT", "TLS DATA", "TLS QUIT"]),
    ("none: a relay on port 25 in plain, not on this machine", dict(tls="none", auth=False, port=25,
                                                                    host="127.0.0.2"),
     True, "127.0.0.2", "MAIL_AUTH = none\n", NO_NOTICE,
     ["plain EHLO", "plain MAIL", "plain RCPT", "plain DATA", "plain QUIT"]),
    ("none: STARTTLS still used on port 25", dict(tls="starttls", auth=False, port=25), True, "localhost",
     "MAIL_AUTH = none\n", NO_NOTICE,
     ["plain EHLO", "plain STARTTLS", "TLS EHLO", "TLS MAIL", "TLS RCPT", "TLS DATA", "TLS QUIT"]),
    ("none: no AUTH on a TLS port", dict(tls="implicit", auth=False), False, "localhost", "MAIL_AUTH = none\n",
     TLS_NOTICE, ["TLS EHLO", "TLS MAIL", "TLS RCPT", "TLS DATA", "TLS QUIT"]),
]


@pytest.mark.parametrize("options, port25, host, keys, stdout, verbs", [row[1:] for row in PATHS],
                         ids=[row[0] for row in PATHS])
def test_keys_choose_the_path(postwick, mail_server, options, port25, host, keys, stdout, verbs):
    if port25:
        netns.require_private_network()
    server = mail_server(**options)
    postwick.configure(f"{host}:{server.port}", extra=keys)

    done = postwick.run("-r", "ann@example.net", "-s", "Grüße", "-t", "über den Weg")

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, stdout, SUCCESS)
    assert lines_with_tls(server) == verbs
    [delivery] = server.deliveries
    assert delivery.login == (None if "MAIL_AUTH = none" in keys else SENDER.encode())
    assert str(parse_message(delivery.data)["Subject"]) == "Grüße"


def test_starttls_required_but_not_offered_sends_no_credential(postwick, mail_server):
    server = mail_server(tls="none", auth=True)
    postwick.configure(f"localhost:{server.port}", extra="SMTP_TLS = starttls\n")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, NO_NOTICE)
    assert log_messages(done.stderr) == [
        "Failed to send email: smtp: server doesn't offer STARTTLS, which SMTP_TLS = starttls requires"]
    assert server.command_lines() == ["EHLO localhost", "QUIT"]


def test_login_name_of_its_own(postwick, mail_server):
    server = mail_server(tls="implicit", credentials=("apikey", PASSWORD))
    postwick.configure(f"localhost:{server.port}", extra="MAIL_USER = apikey\n")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    [delivery] = server.deliveries
    assert (delivery.login, delivery.mail_from) == (b"apikey", SENDER_PATH)
    assert parse_message(delivery.data)["From"] == SENDER


# OAuth 2.0: the server offers both mechanisms or one, on both paths, and
# checks the user and the token.

OAUTH = [
    ("both, implicit TLS", OAUTH_MECHANISMS, "implicit", "OAUTHBEARER"),
    ("XOAUTH2 alone, implicit TLS", ("XOAUTH2",), "implicit", "XOAUTH2"),
    ("both, STARTTLS on 25", OAUTH_MECHANISMS, "starttls", "OAUTHBEARER"),
    ("XOAUTH2 alone, STARTTLS on 25", ("XOAUTH2",), "starttls", "XOAUTH2"),
]


def oauth_run(postwick, mail_server, offered, tls, accepted_token=TOKEN):
    if tls == "starttls":
        netns.require_private_network()
    server = mail_server(tls=tls, port=25 if tls == "starttls" else 0, oauth=offered,
                         exclude_mechanisms=("PLAIN", "LOGIN"), credentials=("jane@example.org", accepted_token))
    postwick.configure(f"localhost:{server.port}", password=TOKEN,
                       extra="MAIL_AUTH = oauth2\nMAIL_USER = jane@example.org\n")
    done = postwick.run("-r", "ann@example.net")
    for form in (TOKEN.encode(), base64.b64encode(TOKEN.encode())):
        assert form not in done.stdout and form not in done.stderr, "output shows the token"
    return server, done


@pytest.mark.parametrize("offered, tls, used", [row[1:] for row in OAUTH], ids=[row[0] for row in OAUTH])
def test_token_accepted(postwick, mail_server, offered, tls, used):
    server, done = oauth_run(postwick, mail_server, offered, tls)

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS), done.stderr
    [attempt] = server.oauth_attempts
    assert (attempt.mechanism, attempt.tls, attempt.user, attempt.accepted) == (used, True, b"jane@example.org", True)
    if used == "OAUTHBEARER":
        assert attempt.pairs == {"host": b"localhost", "port": str(server.port).encode(),
                                 "auth": f"Bearer {TOKEN}".encode()}
    assert len(server.deliveries) == 1


@pytest.mark.parametrize("offered, tls, used", [row[1:] for row in OAUTH], ids=[row[0] for row in OAUTH])
def test_token_refused_after_the_error_challenge(postwick, mail_server, offered, tls, used):
    server, done = oauth_run(postwick, mail_server, offered, tls, accepted_token="another token")

    status = "invalid_token" if used == "OAUTHBEARER" else "401"
    assert (done.status, log_messages(done.stderr)) == (
        1, [f"Failed to send email: 535 5.7.8 Authentication credentials invalid (token status: {status})"])
    assert [(a.mechanism, a.accepted, a.dummy) for a in server.oauth_attempts] == [(used, False, OAUTH_DUMMIES[used])]
    assert server.deliveries == []


@pytest.mark.parametrize("mechanism", OAUTH_MECHANISMS)
def test_token_too_long_for_the_auth_line_follows_the_empty_challenge(postwick, mail_server, mechanism):
    # 20 KiB of token: base64 of the initial response is far beyond the AUTH
    # line's 12288 octets, which the server enforces.
    token = "t" * 20000
    server = mail_server(tls="implicit", oauth=(mechanism,), exclude_mechanisms=("PLAIN", "LOGIN"),
                         credentials=(SENDER, token))
    postwick.configure(f"localhost:{server.port}", password=token, extra="MAIL_AUTH = oauth2\n")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS), done.stderr
    assert [(a.mechanism, a.initial_in_line, a.accepted) for a in server.oauth_attempts] == [(mechanism, False, True)]
    assert server.command_lines()[1] == f"AUTH {mechanism}"
    assert token.encode() not in done.stdout + done.stderr


def test_token_mechanism_not_offered_sends_no_token(postwick, mail_server):
    server = mail_server(tls="implicit", credentials=(SENDER, TOKEN))
    postwick.configure(f"localhost:{server.port}", password=TOKEN, extra="MAIL_AUTH = oauth2\n")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (1, [
        "Failed to send email: smtp: server offers neither OAUTHBEARER nor XOAUTH2, which MAIL_AUTH = oauth2 needs"])
    assert server.command_lines() == ["EHLO localhost", "QUIT"]


# MAIL_KEY_COMMAND.

def test_key_from_a_command_with_a_trailing_cr_lf(postwick, mail_server, tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(PASSWORD.encode() + b"\r\n")
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}", password=None, extra=f"MAIL_KEY_COMMAND = cat {secret}\n")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.deliveries[0].login == SENDER.encode()


@pytest.mark.parametrize("command, stderr, failure", [
    ("echo 'no such entry' >&2; exit 2", b"no such entry\n", "exit status 2"),
    ("kill -9 $$", b"", "killed by signal 9"),
    ("true", b"", "printed nothing"),
    ("head -c 70000 /dev/zero", b"", "output longer than 64 KiB"),
], ids=["exit status", "signal", "nothing", "too long"])
def test_key_command_failure_ends_the_run_before_connecting(postwick, mail_server, command, stderr, failure):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}", password=None, extra=f"MAIL_KEY_COMMAND = `{command}`\n")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, TLS_NOTICE)
    assert done.stderr.startswith(stderr)
    assert log_messages(done.stderr[len(stderr):]) == [f"Failed to send email: MAIL_KEY_COMMAND failed: {failure}"]
    assert server.connections == 0


def test_key_command_runs_only_where_a_key_may_be_sent(postwick, mail_server, tmp_path):
    ran = tmp_path / "ran"
    command = f"MAIL_KEY_COMMAND = `echo run >> {ran}; echo {PASSWORD}`\n"
    server = mail_server(tls="implicit", auth=False)
    postwick.configure(f"localhost:{server.port}", password=None, extra=command)

    assert postwick.run("-h").status == 0
    assert postwick.run("-x").status == 2
    assert postwick.run("-r", "nobody").status == 1
    assert not ran.exists()
    assert postwick.run("-r", "ann@example.net").status == 0
    assert ran.read_text() == "run\n"
    postwick.configure(f"localhost:{server.port}", password=None, extra=command + "MAIL_AUTH = none\n")
    assert postwick.run("-r", "ann@example.net").status == 0
    assert ran.read_text() == "run\n"


def test_key_command_prompts_on_the_terminal(postwick, mail_server):
    """A command that asks on /dev/tty, as a pinentry or `pass` does: the
    program's terminal is its own, and the program waits for the answer."""
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}", password=None, extra=(
        "MAIL_KEY_COMMAND = `printf 'Passphrase: ' >/dev/tty; IFS= read -r key </dev/tty; printf '%s\\n' \"$key\"`\n"))

    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(str(postwick.program), [str(postwick.program), "-r", "ann@example.net"], postwick.env())
    shown = b""
    deadline = time.monotonic() + 30
    answered = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            shown += chunk
        if not answered and b"Passphrase: " in shown:
            os.write(terminal, PASSWORD.encode() + b"\n")
            answered = True
    _, status = os.waitpid(pid, 0)
    os.close(terminal)

    assert answered, shown
    assert os.waitstatus_to_exitcode(status) == 0, shown
    assert b"send successfully ... " in shown
    assert server.deliveries[0].login == SENDER.encode()
