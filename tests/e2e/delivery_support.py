"""Fixtures for the delivery tests, on top of the shared ones in conftest: a
private CA that only the program under test trusts, recording SMTP servers,
and the program configured for one of them, whose every run is checked never
to show the configured password."""

import base64
import email
import email.policy
import os
import re

import pytest

from conftest import run
from smtp_server import MailServer, PrivateCA

SENDER = "Postwick Sender <sender@example.org>"
SENDER_PATH = "sender@example.org"
PASSWORD = "pw-7f3a-Geheimnis-\u00e4\u00f6"
LOG_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n", re.DOTALL)


# Messages whose fields would not fit in one line of 998 characters, which
# servers refuse ("500 Line too long"): (id, recipients, subject).
LONG_FIELDS = [
    ("100-chinese-characters", ["ann@example.net"], "汉字" * 50),
    ("1249-ascii-characters", ["ann@example.net"], ("Quarterly " * 125)[:1249]),
    ("1249-ascii-unbroken", ["ann@example.net"], "x" * 1249),
    ("60-recipients", [f"reader{100 + n}@example.com" for n in range(60)], "Report"),
]


def longest_line(data):
    return max(len(line) for line in data.split(b"\r\n"))


def plain_response(user=SENDER, password=PASSWORD):
    """The base64 initial response of AUTH PLAIN, as the program must send it."""
    return base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()


def login_responses(user=SENDER, password=PASSWORD):
    """The two base64 lines that answer LOGIN's challenges, as the program must send them."""
    return [base64.b64encode(v.encode()).decode() for v in (user, password)]


def secret_forms():
    """The password as it could leak: raw, inside the PLAIN initial response,
    and as LOGIN sends it."""
    return [PASSWORD.encode(), plain_response().encode(), login_responses()[1].encode()]


class Postwick:
    """The program installed by the shared `install` fixture, configured for one
    server; its runs trust the test's CA alone."""

    def __init__(self, install, ca_bundle):
        self._install = install
        self._ca_bundle = ca_bundle
        self.program = None

    def configure(self, server, sender=SENDER, password=PASSWORD, extra=""):
        """Installs afresh with a postwick.ini for `server` (None: with no
        postwick.ini); `password` None leaves MAIL_KEY out; `extra` lines
        follow in [global]."""
        key = "" if password is None else f"MAIL_KEY = {password}\n"
        config = None if server is None else (
            f"[global]\nSEND_MAIL = {sender}\n{key}SMTP_SERVER = {server}\n{extra}")
        self.program = self._install(config)

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
        env["SSL_CERT_FILE"] = str(self._ca_bundle)
        return env

    def run(self, *args, prefix=(), env=None):
        """Runs the program with `args`, in env() unless another `env` is given."""
        done = run([self.program, *args], env=self.env() if env is None else env, prefix=prefix)
        for secret in secret_forms():
            assert secret not in done.stdout and secret not in done.stderr, "output shows the password"
        return done


def log_messages(stderr):
    """The messages of the log lines on standard error, each checked for its stamp."""
    text = stderr.decode()
    lines = text.splitlines(keepends=True)
    messages = []
    for line in lines:
        match = LOG_LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        messages.append(match.group(1))
    return messages


def parse_message(data):
    return email.message_from_bytes(data, policy=email.policy.default)


@pytest.fixture(scope="session")
def ca():
    return PrivateCA()


@pytest.fixture(scope="session")
def ca_bundle(ca, tmp_path_factory):
    return ca.write_bundle(tmp_path_factory.mktemp("ca") / "ca.pem")


@pytest.fixture
def postwick(install, ca_bundle):
    return Postwick(install, ca_bundle)


@pytest.fixture
def mail_server(ca):
    """Starts servers on demand: mail_server(tls=..., auth=..., ...); all are stopped afterwards."""
    started = []

    def start(**options):
        options.setdefault("credentials", (SENDER, PASSWORD))
        if options.get("tls", "implicit") != "none":
            options.setdefault("context", ca.server_context())
        server = MailServer(**options).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
