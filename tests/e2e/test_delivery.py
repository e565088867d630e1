"""The built program delivering to a real SMTP server over TLS from the first
byte (any port but 25), run the way a user runs it; every delivered message is
read back with Python's own MIME parser."""

import os

import pytest

pytest.register_assert_rewrite("delivery_support")

from delivery_support import (LONG_FIELDS, SENDER, SENDER_PATH, log_messages, longest_line, parse_message,
                              plain_response)
from smtp_server import PrivateCA, free_port

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]


def test_tls_delivery_with_auth_carries_the_whole_message(postwick, mail_server, tmp_path):
    server = mail_server(tls="implicit", auth=True, host="127.0.0.1")
    postwick.configure(f"localhost:{server.port}")
    attachment = tmp_path / "Bericht.pdf"
    content = bytes(range(256)) * 40 + b"\r\n.\r\n"
    attachment.write_bytes(content)
    text = "Grüße aus Köln 🌧\n.\nZeile drei"

    done = postwick.run("-r", "ann@example.net \t Bob<bob@example.com>", "-s", "Prüfbericht №7",
                        "-t", text, "-a", str(attachment))

    assert (done.status, done.stdout) == (0, b"TO = [ann@example.net Bob<bob@example.com>]\nSSL mode\n")
    assert log_messages(done.stderr) == SUCCESS
    assert server.connections == 1
    assert server.command_lines() == [
        "EHLO localhost",
        f"AUTH PLAIN {plain_response()}",
        f"MAIL FROM:<{SENDER_PATH}> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<ann@example.net>",
        "RCPT TO:<bob@example.com>",
        "DATA",
        "QUIT",
    ]
    [delivery] = server.deliveries
    assert delivery.tls and delivery.login == SENDER.encode()
    message = parse_message(delivery.data)
    assert str(message["From"]) == SENDER
    assert [a.addr_spec for a in message["To"].addresses] == ["ann@example.net", "bob@example.com"]
    assert str(message["Subject"]) == "Prüfbericht №7"
    body, part = message.iter_parts()
    # Quoted-printable writes every line end as CR LF.
    assert body.get_content() == text.replace("\n", "\r\n")
    assert part.get_filename() == "Bericht.pdf"
    assert part.get_content_type() == "application/pdf"
    assert part.get_content() == content


@pytest.mark.parametrize("recipients, subject", [case[1:] for case in LONG_FIELDS],
                         ids=[case[0] for case in LONG_FIELDS])
def test_fields_too_long_for_one_line_arrive_folded(postwick, mail_server, recipients, subject):
    server = mail_server(tls="implicit", auth=True, host="127.0.0.1")
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", " ".join(recipients), "-s", subject, "-t", "Zeile eins\nZeile zwei\n")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    [delivery] = server.deliveries
    assert longest_line(delivery.data) <= 998
    message = parse_message(delivery.data)
    assert str(message["Subject"]) == subject
    assert [a.addr_spec for a in message["To"].addresses] == recipients
    assert message.get_content() == "Zeile eins\r\nZeile zwei\r\n"


def test_tls_server_without_auth_gets_the_mail_unauthenticated(postwick, mail_server):
    server = mail_server(tls="implicit", auth=False)
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net", "-t", "no attachment", "-a", "/nonexistent/file.txt")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert not any(line.startswith("AUTH") for line in server.command_lines())
    [delivery] = server.deliveries
    message = parse_message(delivery.data)
    assert delivery.login is None
    # The data ends with the CR LF that SMTP puts before its terminating line.
    assert not message.is_multipart() and message.get_content() == "no attachment\r\n"


def test_envelope_paths_are_bare_quoted_where_needed_and_keep_duplicates(postwick, mail_server):
    server = mail_server(tls="implicit", credentials=None)
    postwick.configure(f"localhost:{server.port}", sender='Jo <"john doe"@example.org>')

    done = postwick.run("-r", '"ann..x"@example.net Bob<bob@example.com> ann@example.net bob@example.com')

    assert done.status == 0, done.stderr
    [delivery] = server.deliveries
    assert delivery.login == b'Jo <"john doe"@example.org>'
    # As sent: the server's own reading of a path may drop quotes.
    assert server.command_lines()[2:7] == [
        'MAIL FROM:<"john doe"@example.org> BODY=8BITMIME SMTPUTF8',
        'RCPT TO:<"ann..x"@example.net>',
        "RCPT TO:<bob@example.com>",
        "RCPT TO:<ann@example.net>",
        "RCPT TO:<bob@example.com>",
    ]
    assert parse_message(delivery.data)["To"].addresses[1].display_name == "Bob"


@pytest.mark.parametrize("quit_reply", [None, "554 5.0.0 no goodbye for you"],
                         ids=["connection dropped", "refused"])
def test_delivered_message_is_success_whatever_happens_to_quit(postwick, mail_server, quit_reply):
    server = mail_server(tls="implicit", quit_reply=quit_reply)
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net", "-s", "once only")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert len(server.deliveries) == 1


# Failures: each ends the run with one log line and exit status 1.

FAILURES = [
    # label, -r value, server options, the failure after "Failed to send email: "
    ("recipient without @", "nobody", {}, "mail: missing '@' or angle-addr"),
    ("two addresses joined by a comma", "a@example.net,b@example.net", {},
     'mail: expected single address, got ",b@example.net"'),
    ("no recipients", "", {}, "Must specify at least one From address and one To address"),
    ("refused recipient", "ann@example.net bad@example.net last@example.net",
     {"refuse_recipients": {"bad@example.net"}},
     "550 5.1.1 <bad@example.net>: Recipient address rejected"),
    ("refused credentials", "ann@example.net", {"refuse_auth": True},
     "535 5.7.8 Authentication credentials invalid"),
]


@pytest.mark.parametrize("recipients, options, failure", [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
def test_failures_report_one_line_and_send_nothing(postwick, mail_server, recipients, options, failure):
    server = mail_server(tls="implicit", **options)
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", recipients, "-t", "never delivered")

    shown = " ".join(recipients.split())
    assert (done.status, done.stdout) == (1, f"TO = [{shown}]\nSSL mode\n".encode())
    assert log_messages(done.stderr) == [f"Failed to send email: {failure}"]
    assert server.deliveries == []
    lines = server.command_lines()
    if options.get("refuse_recipients"):
        # The recipients after the refused one are not sent, and neither is QUIT.
        assert lines[-2:] == ["RCPT TO:<ann@example.net>", "RCPT TO:<bad@example.net>"]
    elif options.get("refuse_auth"):
        assert lines[-1] == "QUIT" and not any(line.startswith("MAIL") for line in lines)
    else:
        # A bad envelope is found before any connection is opened.
        assert server.connections == 0


def test_untrusted_certificate_ends_the_run_before_the_greeting(postwick, mail_server):
    server = mail_server(tls="implicit", context=PrivateCA().server_context())
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, b"TO = [ann@example.net]\nSSL mode\n")
    [message] = log_messages(done.stderr)
    assert message.startswith("Failed to send email: ") and "certificate" in message
    assert server.command_lines() == [] and server.deliveries == []


def test_certificate_for_another_name_is_refused(postwick, mail_server, ca):
    # Issued by the CA the program trusts, but for another host.
    server = mail_server(tls="implicit", context=ca.server_context("mx.example.org"))
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net")

    assert done.status == 1
    [message] = log_messages(done.stderr)
    assert message.startswith("Failed to send email: ")
    assert server.command_lines() == [] and server.deliveries == []


def test_connection_refused(postwick):
    postwick.configure(f"127.0.0.1:{free_port()}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, b"TO = [ann@example.net]\nSSL mode\n")
    [message] = log_messages(done.stderr)
    assert message.startswith("Failed to send email: ") and "connection refused" in message


# What connecting would not take is refused before it, by the one reading of
# SMTP_SERVER; all but a host the resolver would take for this machine even
# before the TLS notice.
@pytest.mark.parametrize("server, message, notice", [
    ("localhost", 'SMTP_SERVER "localhost" is not of the form host:port', b""),
    ("", "SMTP_SERVER is missing or empty", b""),
    ("[::1]", 'SMTP_SERVER "[::1]" is not of the form host:port', b""),
    ("127.0.0.1:*", 'SMTP_SERVER "127.0.0.1:*": the port must be a number from 1 to 65535', b""),
    ("[fe80::25%lo]:74001", 'SMTP_SERVER "[fe80::25%lo]:74001": the port must be a number from 1 to 65535', b""),
    ("*:4465", "address *:4465: missing host", b"SSL mode\n"),
])
def test_server_address_without_port_is_refused_before_connecting(postwick, server, message, notice):
    postwick.configure(server)

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, b"TO = [ann@example.net]\n" + notice)
    assert log_messages(done.stderr) == [f"Failed to send email: {message}"]


def test_large_attachment_arrives_byte_for_byte(postwick, mail_server, tmp_path):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")
    attachment = tmp_path / "archive.tar.gz"
    content = os.urandom(3 << 20)
    attachment.write_bytes(content)

    done = postwick.run("-r", "ann@example.net", "-a", str(attachment))

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    [part] = parse_message(server.deliveries[0].data).iter_attachments()
    assert (part.get_filename(), part.get_content()) == ("archive.tar.gz", content)


def test_nul_in_the_server_address_cuts_nothing_short(postwick, mail_server):
    # A backquoted value may hold a NUL; the host before it must not be reached.
    server = mail_server(tls="implicit")
    postwick.configure(f"`127.0.0.1\0.evil.test:{server.port}`")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, b"TO = [ann@example.net]\nSSL mode\n")
    assert log_messages(done.stderr) == ["Failed to send email: lookup 127.0.0.1\0.evil.test: name or service not known"]
    assert server.connections == 0

