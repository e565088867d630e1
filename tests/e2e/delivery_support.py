"""Fixtures for the delivery tests: the program installed the way a user does it
(a symbolic link in a directory with postwick.ini beside it), a private CA
that only the program under test trusts, recording SMTP servers, and a run
helper that checks no output ever shows the configured password."""

import base64
import email
import email.policy
import os
import re
import subprocess
from pathlib import Path

import pytest

from smtp_server import MailServer, PrivateCA

SENDER = "Postwick Sender <sender@example.org>"
SENDER_PATH = "sender@example.org"
PASSWORD = "pw-7f3a-Geheimnis-\u00e4\u00f6"
LOG_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n", re.DOTALL)


def plain_response(user=SENDER, password=PASSWORD):
    """The base64 initial response of AUTH PLAIN, as the program must send it."""
    return base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()


def secret_forms():
    """The password as it could leak: raw, and inside the PLAIN initial response."""
    return [PASSWORD.encode(), plain_response().encode()]


class Installation:
    """A directory holding a symbolic link to the built binary and its postwick.ini."""

    def __init__(self, directory, ca_bundle):
        self.directory = Path(directory)
        self.program = self.directory / "postwick"
        self.program.symlink_to(os.environ["POSTWICK_BIN"])
        self.ca_bundle = ca_bundle

    def configure(self, server, sender=SENDER, password=PASSWORD):
        (self.directory / "postwick.ini").write_text(
            f"[global]\nSEND_MAIL = {sender}\nMAIL_KEY = {password}\nSMTP_SERVER = {server}\n")

    def run(self, *args, cwd=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
        env["SSL_CERT_FILE"] = str(self.ca_bundle)
        done = subprocess.run([str(self.program), *args], capture_output=True, env=env,
                              cwd=cwd or self.directory, timeout=60)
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
def postwick(tmp_path, ca_bundle):
    (tmp_path / "bin").mkdir()
    return Installation(tmp_path / "bin", ca_bundle)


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
