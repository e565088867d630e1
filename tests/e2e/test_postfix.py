"""Deliveries through a private Postfix instance (postfix_instance.py): the
built program on port 25 with STARTTLS, on TLS from the first byte and with
AUTH LOGIN alone, read back as Postfix delivered them; and the instance's own
promises that other deliveries rely on (exact bytes, one delivery per message,
a relay without AUTH, a listener that requires STARTTLS, PIPELINING off)."""

import re
import smtplib
import ssl

import pytest

pytest.register_assert_rewrite("delivery_support")

import postfix_instance
from delivery_support import LONG_FIELDS, PASSWORD, log_messages, longest_line, parse_message
from postfix_instance import Listener, PostfixInstance

pytest_plugins = ["delivery_support"]

SENDER = "sender@example.org"
RECIPIENTS = ["ann@example.net", "bob@example.com"]


@pytest.fixture(autouse=True, scope="module")
def private_network():
    postfix_instance.require_private_instance()


@pytest.fixture
def postfix(ca, tmp_path):
    """Starts instances on demand: postfix(listeners, **options); all are stopped afterwards."""
    started = []

    def start(listeners, **options):
        options.setdefault("users", {SENDER: PASSWORD})
        instance = PostfixInstance(postfix_instance.write_server_certificate(ca, tmp_path), listeners=listeners,
                                   **options)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.stop()
        assert not instance.running_processes()


@pytest.mark.parametrize("recipients, subject", [case[1:] for case in LONG_FIELDS],
                         ids=[case[0] for case in LONG_FIELDS])
def test_fields_too_long_for_one_line_arrive_folded(postwick, postfix, recipients, subject):
    instance = postfix([Listener("127.0.0.1", 465, "wrapper")])
    postwick.configure("localhost:465", sender=SENDER)

    done = postwick.run("-r", " ".join(recipients), "-s", subject, "-t", "Zeile eins\nZeile zwei\n")

    assert (done.status, log_messages(done.stderr)) == (0, ["send successfully ... "]), instance.log()
    [delivery] = instance.wait_delivered(1)
    assert sorted(delivery.recipients) == sorted(recipients)
    assert longest_line(delivery.data) <= 998
    message = parse_message(delivery.data)
    assert str(message["Subject"]) == subject
    assert [a.addr_spec for a in message["To"].addresses] == recipients
    assert message.get_content() == "Zeile eins\r\nZeile zwei\r\n"


@pytest.mark.parametrize("listener, server, mechanisms, ssl_mode", [
    (Listener("127.0.0.1", 25, "starttls"), "127.0.0.1:25", "PLAIN LOGIN", False),
    (Listener("127.0.0.1", 465, "wrapper"), "localhost:465", "PLAIN LOGIN", True),
    (Listener("127.0.0.1", 465, "wrapper"), "localhost:465", "LOGIN", True),
], ids=["starttls-25", "tls-465", "login-only"])
def test_delivered_through_postfix_as_asked(postwick, postfix, tmp_path, listener, server, mechanisms, ssl_mode):
    instance = postfix([listener], mechanisms=mechanisms)
    postwick.configure(server, sender=SENDER)
    attachment = tmp_path / "report.bin"
    attachment.write_bytes(bytes(range(256)) * 40 + b"\r\n.\r\n")

    done = postwick.run("-r", " ".join(RECIPIENTS), "-s", "Prüfbericht über Postfix", "-t",
                        "Erste Zeile\n.\nDritte Zeile", "-a", str(attachment))

    assert (done.status, done.stdout) == (
        0, f"TO = [{' '.join(RECIPIENTS)}]\n{'SSL mode' + chr(10) if ssl_mode else ''}".encode()), instance.log()
    assert log_messages(done.stderr) == ["send successfully ... "]
    [delivery] = instance.wait_delivered(1)
    assert (delivery.sender, sorted(delivery.recipients)) == (SENDER, sorted(RECIPIENTS))
    assert re.search(rb" with \w*SMTPSA id ", delivery.raw)  # over TLS (S), authenticated (A)
    assert f"sasl_method={mechanisms.split()[0]}, sasl_username={SENDER}" in instance.log()
    message = parse_message(delivery.data)
    assert str(message["Subject"]) == "Prüfbericht über Postfix"
    assert [a.addr_spec for a in message["To"].addresses] == RECIPIENTS
    text, part = message.iter_parts()
    assert text.get_content() == "Erste Zeile\r\n.\r\nDritte Zeile"  # quoted-printable keeps CR LF
    assert part.get_filename() == "report.bin"
    assert part.get_payload(decode=True) == attachment.read_bytes()


def test_relay_without_auth_hands_over_the_exact_bytes_once(postfix):
    instance = postfix([Listener("127.0.0.1", 25, "plain")], auth="relay", pipelining=False)
    message = b"Subject: exact\r\nTo: ann@example.net\r\n\r\n.leading dot\r\n\xc3\xa4 8bit \t\r\n\r\nlast\r\n"

    with smtplib.SMTP("127.0.0.1", 25) as client:
        code, features = client.ehlo()
        assert code == 250
        assert not {b"PIPELINING", b"STARTTLS"} & set(features.split(b"\n")) and b"AUTH" not in features
        client.sendmail(SENDER, RECIPIENTS + ["carl@example.org"], message)

    [delivery] = instance.wait_delivered(1)
    assert (delivery.sender, delivery.data) == (SENDER, message)
    assert sorted(delivery.recipients) == sorted(RECIPIENTS + ["carl@example.org"])


def test_submission_requires_starttls_before_auth_and_mail(postfix, ca_bundle):
    instance = postfix([Listener("127.0.0.1", 587, "required")], users={"apikey": "key-1"}, mechanisms="PLAIN")
    context = ssl.create_default_context(cafile=str(ca_bundle))

    with smtplib.SMTP("127.0.0.1", 587) as client:
        features = client.ehlo()[1]
        assert b"STARTTLS" in features and b"AUTH" not in features and b"PIPELINING" in features
        assert client.mail(SENDER)[0] == 530
        client.rset()
        client.starttls(context=context)
        assert b"AUTH PLAIN" in client.ehlo()[1]
        with pytest.raises(smtplib.SMTPRecipientsRefused):  # relaying needs AUTH
            client.sendmail(SENDER, ["ann@example.net"], b"Subject: refused\r\n\r\nx\r\n")
        client.login("apikey", "key-1")
        client.sendmail(SENDER, ["ann@example.net"], b"Subject: after AUTH\r\n\r\nx\r\n")

    [delivery] = instance.wait_delivered(1)
    assert delivery.data == b"Subject: after AUTH\r\n\r\nx\r\n"
    assert "sasl_method=PLAIN, sasl_username=apikey" in instance.log()


# The keys for providers, against Postfix: a submission port that offers only
# STARTTLS with a login that is no address, and a relay that takes mail from
# this machine without AUTH. Each beside the run without the key, which fails
# with the message that names it.

@pytest.mark.parametrize("keys, outcome", [
    ("SMTP_TLS = starttls\nMAIL_USER = apikey\n", None),
    ("MAIL_USER = apikey\n", "TLS handshake with localhost failed: the server answered in plain SMTP: on port 587 it "
     "expects STARTTLS, which postwick uses where the port is written 25; set SMTP_TLS = starttls, or use the "
     "server's TLS port (usually 465)"),
], ids=["starttls", "without SMTP_TLS"])
def test_submission_port_with_starttls_and_a_login_of_its_own(postwick, postfix, keys, outcome):
    instance = postfix([Listener("127.0.0.1", 587, "required")], users={"apikey": PASSWORD}, mechanisms="PLAIN")
    postwick.configure("localhost:587", sender=SENDER, extra=keys)

    done = postwick.run("-r", "ann@example.net", "-s", "Über 587")

    if outcome:
        assert (done.status, log_messages(done.stderr)) == (1, [f"Failed to send email: {outcome}"])
        return
    assert (done.status, done.stdout) == (0, b"TO = [ann@example.net]\n"), instance.log()
    assert log_messages(done.stderr) == ["send successfully ... "]
    [delivery] = instance.wait_delivered(1)
    assert (delivery.sender, delivery.recipients) == (SENDER, ["ann@example.net"])
    assert re.search(rb" with \w*SMTPSA id ", delivery.raw)
    assert "sasl_method=PLAIN, sasl_username=apikey" in instance.log()
    assert str(parse_message(delivery.data)["Subject"]) == "Über 587"


@pytest.mark.parametrize("keys, outcome", [
    ("MAIL_AUTH = none\n", None),
    ("", "smtp: server doesn't support AUTH"),
], ids=["MAIL_AUTH = none", "without MAIL_AUTH"])
def test_relay_without_auth_for_this_machine(postwick, postfix, keys, outcome):
    instance = postfix([Listener("127.0.0.1", 25, "plain")], auth="relay")
    postwick.configure("127.0.0.1:25", sender=SENDER, password=None, extra=keys)

    done = postwick.run("-r", "ann@example.net", "-t", "by address alone")

    if outcome:
        assert (done.status, log_messages(done.stderr)) == (1, [f"Failed to send email: {outcome}"])
        return
    assert (done.status, log_messages(done.stderr)) == (0, ["send successfully ... "]), instance.log()
    [delivery] = instance.wait_delivered(1)
    assert (delivery.sender, delivery.recipients) == (SENDER, ["ann@example.net"])
    assert not re.search(rb" with \w*SMTPS?A id ", delivery.raw), "no AUTH"
    assert parse_message(delivery.data).get_content() == "by address alone\r\n"
