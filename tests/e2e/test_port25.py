"""The port-25 path against a real SMTP server: a plain connection, STARTTLS
when the server offers it, AUTH PLAIN required once an EHLO table is there.
Runs inside a private network namespace, so port 25 is ours alone."""

import pytest

pytest.register_assert_rewrite("delivery_support", "docs")

import docs
import netns
from conftest import run
from delivery_support import SENDER_PATH, log_messages, parse_message, plain_response

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]


@pytest.fixture(autouse=True, scope="module")
def private_network():
    netns.require_private_network()


def lines_with_tls(server):
    """Each command's verb, marked with whether it came over TLS."""
    return [f"{'TLS' if c.tls else 'plain'} {c.line.split(' ')[0]}" for c in server.commands]


def test_starttls_then_auth_under_tls(postwick, mail_server, tmp_path):
    server = mail_server(tls="starttls", auth=True, port=25)
    postwick.configure("localhost:25")
    attachment = tmp_path / "notes.txt"
    attachment.write_bytes(b"line one\n.\nline three\n")

    done = postwick.run("-r", "ann@example.net", "-s", "über STARTTLS", "-t", "Hallo", "-a", str(attachment))

    assert (done.status, done.stdout) == (0, b"TO = [ann@example.net]\n")
    assert log_messages(done.stderr) == SUCCESS
    assert lines_with_tls(server) == [
        "plain EHLO", "plain STARTTLS", "TLS EHLO", "TLS AUTH", "TLS MAIL", "TLS RCPT", "TLS DATA", "TLS QUIT"]
    [delivery] = server.deliveries
    assert delivery.tls
    message = parse_message(delivery.data)
    assert str(message["Subject"]) == "über STARTTLS"
    text, part = message.iter_parts()
    assert text.get_content() == "Hallo"
    assert (part.get_filename(), part.get_content_type()) == ("notes.txt", "text/plain")
    assert part.get_payload(decode=True) == b"line one\n.\nline three\n"


def test_plain_connection_to_loopback_authenticates_without_tls(postwick, mail_server):
    server = mail_server(tls="none", auth=True, port=25)
    postwick.configure("127.0.0.1:25")

    done = postwick.run("-r", "ann@example.net", "-t", "plain")

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, b"TO = [ann@example.net]\n", SUCCESS)
    assert server.command_lines() == [
        "EHLO localhost", f"AUTH PLAIN {plain_response()}", f"MAIL FROM:<{SENDER_PATH}> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<ann@example.net>", "DATA", "QUIT"]
    assert not server.deliveries[0].tls


@pytest.mark.parametrize("tls, dialogue", [
    ("none", ["plain EHLO"]),
    ("starttls", ["plain EHLO", "plain STARTTLS", "TLS EHLO"]),
])
def test_server_without_auth_is_refused(postwick, mail_server, tls, dialogue):
    server = mail_server(tls=tls, auth=False, port=25)
    postwick.configure("localhost:25")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, b"TO = [ann@example.net]\n")
    assert log_messages(done.stderr) == ["Failed to send email: smtp: server doesn't support AUTH"]
    # Closed without QUIT, before any mail transaction.
    assert lines_with_tls(server) == dialogue


def test_server_refusing_ehlo_gets_helo_and_no_auth(postwick, mail_server):
    server = mail_server(tls="none", auth=False, ehlo=False, port=25)
    postwick.configure("localhost:25")

    done = postwick.run("-r", "ann@example.net", "-t", "hello")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.command_lines() == [
        "EHLO localhost", "HELO localhost", f"MAIL FROM:<{SENDER_PATH}>", "RCPT TO:<ann@example.net>", "DATA", "QUIT"]


def test_credentials_never_go_unencrypted_to_a_remote_name(postwick, mail_server):
    server = mail_server(tls="none", auth=True, host="127.0.0.2", port=25)
    postwick.configure("127.0.0.2:25")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (1, ["Failed to send email: unencrypted connection"])
    assert server.command_lines() == ["EHLO localhost", "QUIT"]
    assert server.logins == []


def test_port_written_025_takes_the_tls_path(postwick, mail_server):
    server = mail_server(tls="implicit", auth=True, port=25)
    postwick.configure("localhost:025")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (0, b"TO = [ann@example.net]\nSSL mode\n")
    assert server.deliveries[0].tls


@pytest.mark.parametrize("written", ["025", "smtp"])
def test_port_25_not_written_25_against_a_plain_server_names_the_fix(postwick, mail_server, written):
    server = mail_server(tls="starttls", auth=True, port=25)
    postwick.configure(f"localhost:{written}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (1, [
        "Failed to send email: TLS handshake with localhost failed: the server answered in plain SMTP: on port 25 "
        "it expects STARTTLS, which postwick uses where the port is written 25; set SMTP_TLS = starttls, or use "
        "the server's TLS port (usually 465)"])
    assert server.deliveries == []


def test_the_manual_port_25_example_uses_starttls_and_its_blank_edged_password(install, mail_server, ca_bundle):
    config = """\
[global]
SEND_MAIL   = jane@example.com
MAIL_KEY    = ` my password; with blanks `
SMTP_SERVER = mail.example.com:25
"""
    docs.assert_shown(config, docs.manpage(), "man page")
    server = mail_server(tls="starttls", auth=True, port=25,
                         credentials=("jane@example.com", " my password; with blanks "))
    program = install(config.replace("mail.example.com:25", "localhost:25"))

    done = run([program, "-r", "ann@example.net"], env={"SSL_CERT_FILE": str(ca_bundle)})

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, b"TO = [ann@example.net]\n", SUCCESS)
    assert lines_with_tls(server)[:4] == ["plain EHLO", "plain STARTTLS", "TLS EHLO", "TLS AUTH"]
