"""Servers that take more than the common path, against a real SMTP server:
AUTH LOGIN where PLAIN is not offered, an IPv6 address, ports by number and
by name, a TLS port whose server speaks plain SMTP, and a system TLS policy
stricter than the program's own. Runs inside a private network namespace, so
every port (25, 1, 465, 65535) is ours alone."""

import socket
import ssl
import threading

import pytest

pytest.register_assert_rewrite("delivery_support", "docs")

import docs
import netns
from delivery_support import SENDER, SENDER_PATH, log_messages, login_responses, plain_response

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]
TRANSACTION = [f"MAIL FROM:<{SENDER_PATH}> BODY=8BITMIME SMTPUTF8", "RCPT TO:<ann@example.net>", "DATA", "QUIT"]
LOGIN = ["AUTH LOGIN", *login_responses()]
TLS_NOTICE = b"TO = [ann@example.net]\nSSL mode\n"
NO_NOTICE = b"TO = [ann@example.net]\n"


@pytest.fixture(autouse=True, scope="module")
def private_network():
    netns.require_private_network()


def lines_with_tls(server):
    return [("TLS " if c.tls else "plain ") + c.line for c in server.commands]


# AUTH LOGIN: the server lists LOGIN and not PLAIN.

@pytest.mark.parametrize("path", ["implicit TLS", "STARTTLS"])
def test_login_where_plain_is_not_offered(postwick, mail_server, path):
    if path == "implicit TLS":
        server = mail_server(tls="implicit", exclude_mechanisms=("PLAIN",))
        postwick.configure(f"localhost:{server.port}")
        dialogue = ["EHLO localhost", *LOGIN, *TRANSACTION]
        stdout = TLS_NOTICE
    else:
        server = mail_server(tls="starttls", exclude_mechanisms=("PLAIN",), port=25)
        postwick.configure("localhost:25")
        dialogue = ["EHLO localhost", "STARTTLS", "EHLO localhost", *LOGIN, *TRANSACTION]
        stdout = NO_NOTICE

    done = postwick.run("-r", "ann@example.net", "-t", "über LOGIN")

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, stdout, SUCCESS)
    assert server.command_lines() == dialogue
    assert all(c.tls for c in server.commands if c.line in LOGIN), "the password goes only over TLS"
    [delivery] = server.deliveries
    assert delivery.tls and delivery.login == SENDER.encode()


def test_login_over_plain_port_25_to_the_local_machine(postwick, mail_server):
    server = mail_server(tls="none", exclude_mechanisms=("PLAIN",), port=25)
    postwick.configure("127.0.0.1:25")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.command_lines() == ["EHLO localhost", *LOGIN, *TRANSACTION]


def test_server_offering_both_gets_plain(postwick, mail_server):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.command_lines()[:2] == ["EHLO localhost", f"AUTH PLAIN {plain_response()}"]


def test_login_refused_credentials(postwick, mail_server):
    server = mail_server(tls="implicit", exclude_mechanisms=("PLAIN",), credentials=(SENDER, "another password"))
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, TLS_NOTICE)
    assert log_messages(done.stderr) == ["Failed to send email: 535 5.7.8 Authentication credentials invalid"]
    # The "*" that follows is no command of the server's (it answers 500),
    # so the recording shows QUIT next.
    assert server.command_lines() == ["EHLO localhost", *LOGIN, "QUIT"]
    assert server.deliveries == []


def test_login_never_goes_unencrypted_to_a_remote_name(postwick, mail_server):
    server = mail_server(tls="none", exclude_mechanisms=("PLAIN",), host="127.0.0.2", port=25)
    postwick.configure("127.0.0.2:25")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, log_messages(done.stderr)) == (1, ["Failed to send email: unencrypted connection"])
    assert server.command_lines() == ["EHLO localhost", "QUIT"]
    assert server.logins == []


# An IPv6 address in brackets.

def test_ipv6_address_over_tls_is_checked_as_an_address_without_sni(postwick, mail_server, ca):
    context = ca.server_context("::1")
    names = []
    context.sni_callback = lambda ssl_object, name, context: names.append(name)
    server = mail_server(tls="implicit", host="::1", context=context)
    names.clear()  # the server's own readiness probe
    postwick.configure(f"[::1]:{server.port}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, TLS_NOTICE, SUCCESS)
    assert names == [None], "no server name indication for an address"
    assert server.command_lines() == ["EHLO localhost", f"AUTH PLAIN {plain_response()}", *TRANSACTION]


def test_ipv6_address_on_port_25_uses_starttls(postwick, mail_server, ca):
    server = mail_server(tls="starttls", host="::1", port=25, context=ca.server_context("::1"))
    postwick.configure("[::1]:25")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, NO_NOTICE, SUCCESS)
    assert lines_with_tls(server)[:4] == [
        "plain EHLO localhost", "plain STARTTLS", "TLS EHLO localhost", f"TLS AUTH PLAIN {plain_response()}"]
    assert server.deliveries[0].tls


def test_ipv6_address_not_in_the_certificate(postwick, mail_server, ca):
    server = mail_server(tls="implicit", host="::1", context=ca.server_context("localhost", "127.0.0.1"))
    postwick.configure(f"[::1]:{server.port}")

    done = postwick.run("-r", "ann@example.net")

    assert (done.status, done.stdout) == (1, TLS_NOTICE)
    assert log_messages(done.stderr) == [
        f"Failed to send email: TLS handshake with [::1]:{server.port} failed: "
        "the certificate is not valid for the IP address ::1"]
    assert server.command_lines() == []


# Ports: a number from 1 to 65535, or a name.

RANGE = "the port must be a number from 1 to 65535"


@pytest.mark.parametrize("port, listen, failure", [
    ("0", None, RANGE),
    ("", None, RANGE),
    ("65536", None, RANGE),  # would wrap around to 0
    ("74001", 8465, RANGE),  # would wrap around to 8465
    ("99999", 34463, RANGE),
    ("1", 1, None),
    ("65535", 65535, None),
    ("smtps", 465, None),
    ("nosuchport", None, "lookup localhost:nosuchport: unknown port nosuchport"),
], ids=["0", "empty", "65536", "74001", "99999", "1", "65535", "a name", "an unknown name"])
def test_ports(postwick, mail_server, port, listen, failure):
    server = mail_server(tls="implicit", port=listen) if listen else None
    postwick.configure(f"localhost:{port}")

    done = postwick.run("-r", "ann@example.net")

    if failure is None:
        assert (done.status, done.stdout, log_messages(done.stderr)) == (0, TLS_NOTICE, SUCCESS)
        assert len(server.deliveries) == 1
        return
    assert done.status == 1
    if failure == RANGE:
        # Refused with the other address errors, before the TLS notice.
        assert done.stdout == NO_NOTICE
        assert log_messages(done.stderr) == [f'Failed to send email: SMTP_SERVER "localhost:{port}": {failure}']
    else:
        assert done.stdout == TLS_NOTICE
        assert log_messages(done.stderr) == [f"Failed to send email: {failure}"]
    assert server is None or server.connections == 0


# A TLS port whose server expects STARTTLS.

@pytest.mark.parametrize("port, written", [(587, "587"), (2525, "2525"), (587, "submission")],
                         ids=["587", "2525", "587 by name"])
def test_plain_smtp_on_a_tls_port_is_explained(postwick, mail_server, port, written):
    server = mail_server(tls="starttls", port=port)
    postwick.configure(f"localhost:{written}")

    done = postwick.run("-r", "ann@example.net")

    failure = (f"Failed to send email: TLS handshake with localhost failed: the server answered in plain SMTP: "
               f"on port {port} it expects STARTTLS, which postwick uses where the port is written 25; "
               "set SMTP_TLS = starttls, or use the server's TLS port (usually 465)")
    assert (done.status, done.stdout) == (1, TLS_NOTICE)
    assert log_messages(done.stderr) == [failure]
    assert server.deliveries == []
    if written == "587":
        documented = failure.replace("localhost", "smtp.example.com")
        assert f"`{documented}`" in docs.readme() and documented in docs.manpage_list_tags()


# A stricter TLS policy in the system's OpenSSL configuration.

def tls_policy(tmp_path, policy):
    configuration = tmp_path / "openssl.cnf"
    configuration.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = policy\n"
                             f"[policy]\n{policy}\n")
    return configuration


def server_context(ca, maximum):
    context = ca.server_context()
    context.maximum_version = maximum
    return context


class Tls12Server:
    """One connection: the greeting, EHLO and STARTTLS answered first when
    `starttls`, then a TLS 1.2-only handshake, which answers a client that
    offers TLS 1.3 alone with the protocol_version alert."""

    def __init__(self, ca, starttls):
        self._context = server_context(ca, ssl.TLSVersion.TLSv1_2)
        self._listener = socket.create_server(("127.0.0.1", 25 if starttls else 0))
        self.port = self._listener.getsockname()[1]
        self.failure = None
        self._thread = threading.Thread(target=self._serve, args=(starttls,), daemon=True)
        self._thread.start()

    def _serve(self, starttls):
        self._listener.settimeout(10)
        connection, _ = self._listener.accept()
        with connection:
            connection.settimeout(10)
            if starttls:
                reader = connection.makefile("rb")
                connection.sendall(b"220 mx ESMTP\r\n")
                reader.readline()
                connection.sendall(b"250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n")
                reader.readline()
                connection.sendall(b"220 go ahead\r\n")
            try:
                self._context.wrap_socket(connection, server_side=True).close()
            except ssl.SSLError as error:
                self.failure = error.reason

    def finish(self):
        self._thread.join(10)
        self._listener.close()


@pytest.mark.parametrize("path", ["implicit TLS", "STARTTLS"])
@pytest.mark.parametrize("policy", ["MinProtocol = TLSv1.3", "Protocol = -ALL, TLSv1.3", "Protocol = -TLSv1.2"],
                         ids=["floor 1.3", "1.3 alone", "1.2 switched off"])
def test_system_tls_policy_refuses_a_server_below_its_floor(postwick, ca, tmp_path, path, policy):
    server = Tls12Server(ca, starttls=path == "STARTTLS")
    postwick.configure(f"localhost:{server.port}")
    env = postwick.env()
    env["OPENSSL_CONF"] = str(tls_policy(tmp_path, policy))

    done = postwick.run("-r", "ann@example.net", env=env)
    server.finish()

    failure = ("Failed to send email: TLS handshake with localhost failed: the server offers no TLS version that "
               "the system's TLS policy allows (tlsv1 alert protocol version)")
    assert done.status == 1
    assert log_messages(done.stderr) == [failure]
    assert server.failure == "UNSUPPORTED_PROTOCOL"
    documented = failure.replace("localhost", "smtp.example.com")
    assert f"`{documented}`" in docs.readme() and documented in docs.manpage_list_tags()


@pytest.mark.parametrize("path", ["implicit TLS", "STARTTLS"])
def test_a_handshake_the_policy_forbids_fails_with_its_alert_and_no_client_hello(postwick, ca, tmp_path, path):
    # The ClientHello is made while a round trip is in flight; one that cannot
    # be made must end the run as it always has: the text, and an alert where
    # the server awaits a ClientHello.
    server = Tls12Server(ca, starttls=path == "STARTTLS")
    postwick.configure(f"localhost:{server.port}")
    env = postwick.env()
    env["OPENSSL_CONF"] = str(tls_policy(tmp_path, "MinProtocol = TLSv1.3\nMaxProtocol = TLSv1.2"))

    done = postwick.run("-r", "ann@example.net", env=env)
    server.finish()

    assert done.status == 1
    assert log_messages(done.stderr) == ["Failed to send email: TLS handshake with localhost failed: "
                                         "no protocols available"]
    assert server.failure == "UNEXPECTED_MESSAGE"


@pytest.mark.parametrize("path", ["implicit TLS", "STARTTLS"])
@pytest.mark.parametrize("policy, server_maximum, version", [
    ("MinProtocol = TLSv1.3", ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
    ("MaxProtocol = TLSv1.2", ssl.TLSVersion.TLSv1_3, "TLSv1.2"),
    ("Protocol = -ALL, TLSv1.3", ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
    ("Protocol = -TLSv1.3", ssl.TLSVersion.TLSv1_3, "TLSv1.2"),
], ids=["1.3 required, 1.3 server", "at most 1.2, 1.3 server", "1.3 alone, 1.3 server", "1.3 off, 1.3 server"])
def test_system_tls_policy_is_honoured(postwick, mail_server, ca, tmp_path, path, policy, server_maximum, version):
    implicit = path == "implicit TLS"
    server = mail_server(tls="implicit" if implicit else "starttls", port=0 if implicit else 25,
                         context=server_context(ca, server_maximum))
    postwick.configure(f"localhost:{server.port}")
    env = postwick.env()
    env["OPENSSL_CONF"] = str(tls_policy(tmp_path, policy))

    done = postwick.run("-r", "ann@example.net", env=env)

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS), done.stderr
    assert server.deliveries[0].tls_version == version
