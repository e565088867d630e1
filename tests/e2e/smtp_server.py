"""A real SMTP server on loopback for end-to-end runs of postwick.

aiosmtpd, started in this process on its own thread, with a private CA made on
the spot: implicit TLS, STARTTLS or plain; AUTH (PLAIN and LOGIN, or LOGIN
alone, and the OAuth 2.0 mechanisms OAUTHBEARER and XOAUTH2 with their error
challenges) required or not offered;
a recipient or the credentials can be refused, and QUIT answered oddly. It
records every connection, every command line, each envelope and the exact
message bytes received after DATA (dot-stuffing undone, nothing else changed).

Run as a program it serves until SIGTERM or SIGINT and writes each delivery
into a directory; `scripts/demo` uses it that way.
"""

import argparse
import asyncio
import base64
import dataclasses
import datetime
import logging
import os
import signal
import socket
import ssl
import sys
import threading
import warnings
from pathlib import Path

import trustme
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

SERVER_NAME = "mx.postwick.test"

# aiosmtpd warns about settings made here on purpose; its errors still show.
logging.getLogger("mail.log").setLevel(logging.ERROR)


class PrivateCA:
    """A certificate authority of the test's own; trusted only where its bundle
    is given to the program as SSL_CERT_FILE."""

    def __init__(self):
        self._ca = trustme.CA()

    def write_bundle(self, path):
        self._ca.cert_pem.write_to_path(str(path))
        return Path(path)

    def issue_cert(self, *identities):
        """A server certificate of this CA (trustme's LeafCert), e.g. for a private Postfix."""
        return self._ca.issue_cert(*identities)

    def server_context(self, *identities, expired=False):
        """A server context whose certificate is valid for `identities`, or
        was until an hour ago."""
        identities = identities or ("localhost", "127.0.0.1", "::1")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        not_after = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1) if expired else None
        self._ca.issue_cert(*identities, not_after=not_after).configure_cert(context)
        return context


def self_signed_context():
    """A server context whose certificate is its own issuer, a CA of its
    own that nothing trusts."""
    own = trustme.CA()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    with own.cert_pem.tempfile() as certificate, own.private_key_pem.tempfile() as key:
        context.load_cert_chain(certificate, key)
    return context


@dataclasses.dataclass
class Delivery:
    mail_from: str
    mail_options: list
    rcpt_tos: list
    data: bytes
    login: bytes | None  # the PLAIN user name the session authenticated with
    tls: bool  # whether the data came over TLS
    tls_cipher: str | None = None  # the cipher suite's name, under TLS
    tls_version: str | None = None  # "TLSv1.2" or "TLSv1.3", under TLS


OAUTH_MECHANISMS = ("OAUTHBEARER", "XOAUTH2")

# The JSON of each mechanism's error challenge, as providers send them.
OAUTH_ERRORS = {
    "OAUTHBEARER": b'{"status":"invalid_token","scope":"https://mail.google.com/",'
                   b'"openid-configuration":"https://accounts.example/.well-known/openid-configuration"}',
    "XOAUTH2": b'{"status":"401","schemes":"bearer","scope":"https://mail.google.com/"}',
}
# The answer each mechanism defines to its error challenge: RFC 7628's
# dummy response 0x01, and XOAUTH2's empty response.
OAUTH_DUMMIES = {"OAUTHBEARER": b"\x01", "XOAUTH2": b""}


@dataclasses.dataclass
class OAuthAttempt:
    """One OAuth authentication as the server read it."""
    mechanism: str
    tls: bool  # whether it came over TLS
    initial_in_line: bool  # the initial response came with the AUTH line, not after a 334
    user: bytes | None  # OAUTHBEARER's a= (unescaped) or XOAUTH2's user=; None: none given
    pairs: dict  # the key=value pairs after the user: host, port, auth ...
    accepted: bool
    dummy: bytes | None = None  # the answer to the error challenge, if one was sent


@dataclasses.dataclass
class Command:
    line: str  # as the client sent it, without CR LF
    tls: bool  # whether it came over TLS
    sasl: bool = False  # an answer to an AUTH challenge, not a command


class MailServer:
    """One listening SMTP server; use as a context manager.

    tls: "implicit" (TLS from the first byte), "starttls" (plain, offering
    STARTTLS; AUTH offered and required only under TLS) or "none".
    auth: offer AUTH (LOGIN and PLAIN) and require it before MAIL; without it
    no AUTH keyword appears in the EHLO reply at all.
    exclude_mechanisms: mechanisms left out of the AUTH line, e.g. ("PLAIN",)
    for a server that offers LOGIN alone.
    credentials: (login, password) that AUTH accepts; None accepts any.
    refuse_auth: answer every AUTH with 535.
    refuse_recipients: addresses answered with 550 at RCPT.
    quit_reply: the reply to QUIT; None closes the connection without one.
    quit_gate: a threading.Event; the reply to QUIT waits until it is set.
    ehlo: False refuses EHLO (502), so that the client falls back to HELO.
    size_limit: the SIZE the EHLO reply declares and the server enforces;
    None: no SIZE keyword and no limit.
    oauth: the OAuth mechanisms offered besides PLAIN and LOGIN, e.g.
    OAUTH_MECHANISMS or ("XOAUTH2",); with exclude_mechanisms=("PLAIN",
    "LOGIN") the server takes tokens only. They accept the user and token
    given as `credentials` (login, token) and record each attempt in
    `oauth_attempts`. A wrong token gets the mechanism's error challenge
    (base64 JSON) and, whatever the answer, 535; oauth_error=False answers
    it with 535 at once.
    """

    def __init__(self, *, tls="implicit", auth=True, context=None, host="127.0.0.1", port=0,
                 credentials=None, refuse_auth=False, refuse_recipients=(),
                 quit_reply="221 2.0.0 Bye", quit_gate=None, ehlo=True, on_delivery=None,
                 exclude_mechanisms=(), size_limit=32 << 20, oauth=(), oauth_error=True):
        if tls not in ("implicit", "starttls", "none"):
            raise ValueError(f"unknown TLS mode {tls!r}")
        if tls != "none" and context is None:
            raise ValueError("a TLS mode needs a server context")
        self.tls = tls
        self.auth = auth
        self.host = host
        self.port = port
        self.credentials = credentials
        self.refuse_auth = refuse_auth
        self.refuse_recipients = set(refuse_recipients)
        self.quit_reply = quit_reply
        self.quit_gate = quit_gate
        self.ehlo = ehlo
        self.on_delivery = on_delivery
        unknown = set(oauth) - set(OAUTH_MECHANISMS)
        if unknown:
            raise ValueError(f"unknown OAuth mechanisms {sorted(unknown)}")
        self.oauth_error = oauth_error
        self.oauth_attempts = []
        self.connections = 0
        self.commands = []
        self.deliveries = []
        self.logins = []
        self._lock = threading.Lock()
        self._controller = _Controller(
            self, _Handler(self), hostname=host, port=port,
            ssl_context=context if tls == "implicit" else None,
            tls_context=context if tls == "starttls" else None,
            auth_required=auth,
            # aiosmtpd knows TLS only from its own STARTTLS, so it must be
            # told that an implicit-TLS connection may authenticate.
            auth_require_tls=(tls == "starttls"),
            authenticator=self._authenticate,
            auth_exclude_mechanism=list(exclude_mechanisms) + [m for m in OAUTH_MECHANISMS if m not in oauth],
            server_hostname=SERVER_NAME,
            data_size_limit=size_limit,
        )

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def command_lines(self):
        with self._lock:
            return [c.line for c in self.commands]

    def start(self):
        with warnings.catch_warnings():
            # "Requiring AUTH while not requiring TLS": intended on the plain path.
            warnings.simplefilter("ignore")
            self._controller.start()
        self.port = self._controller.port
        with self._lock:
            # Forget the controller's own readiness probe.
            self.connections = 0
            self.commands.clear()
        return self

    def stop(self):
        self._controller.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        with self._lock:
            self.logins.append(auth_data.login)
        if self.refuse_auth:
            return AuthResult(success=False, handled=False)
        if self.credentials is not None:
            login, password = (v.encode() if isinstance(v, str) else v for v in self.credentials)
            if (auth_data.login, auth_data.password) != (login, password):
                return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=auth_data)

    async def _oauth(self, server, args, mechanism):
        """OAUTHBEARER (RFC 7628) or XOAUTH2, the initial response in the AUTH
        line or after an empty 334."""
        in_line = len(args) > 1
        if in_line:
            try:
                response = base64.b64decode(args[1], validate=True)
            except ValueError:
                return AuthResult(success=False, handled=False, message="501 5.5.2 Can't decode base64")
        else:
            response = await server.challenge_auth("", encode_to_b64=False)
            if response is MISSING:
                return AuthResult(success=False, handled=False, message="501 5.7.0 Auth aborted")
        parsed = _parse_oauth(mechanism, response)
        if parsed is None:
            return AuthResult(success=False, handled=False, message="501 5.5.2 Malformed initial response")
        user, pairs = parsed
        accepted = not self.refuse_auth
        if accepted and self.credentials is not None:
            login, token = (v.encode() if isinstance(v, str) else v for v in self.credentials)
            accepted = pairs.get("auth") == b"Bearer " + token and (user in (None, login) if
                                                                   mechanism == "OAUTHBEARER" else user == login)
        attempt = OAuthAttempt(mechanism, server._under_tls(), in_line, user, pairs, accepted)
        with self._lock:
            self.oauth_attempts.append(attempt)
            self.logins.append(user)
        if accepted:
            token = pairs.get("auth", b"").removeprefix(b"Bearer ")
            return AuthResult(success=True, auth_data=LoginPassword(user or b"", token))
        if self.oauth_error and not self.refuse_auth:
            answer = await server.challenge_auth(OAUTH_ERRORS[mechanism])
            attempt.dummy = None if answer is MISSING else answer
        return AuthResult(success=False, handled=False)

    def _record_command(self, line, tls, sasl=False):
        with self._lock:
            self.commands.append(Command(line, tls, sasl))

    def _record_delivery(self, delivery):
        with self._lock:
            self.deliveries.append(delivery)
        if self.on_delivery:
            self.on_delivery(delivery)


class _Handler:
    def __init__(self, owner):
        self._owner = owner

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if not self._owner.ehlo:
            return ["502 5.5.2 EHLO not accepted here"]
        session.host_name = hostname
        if not self._owner.auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def auth_OAUTHBEARER(self, server, args):
        return await self._owner._oauth(server, args, "OAUTHBEARER")

    async def auth_XOAUTH2(self, server, args):
        return await self._owner._oauth(server, args, "XOAUTH2")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self._owner.refuse_recipients:
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login if session.authenticated else None
        self._owner._record_delivery(Delivery(
            mail_from=envelope.mail_from, mail_options=list(envelope.mail_options),
            rcpt_tos=list(envelope.rcpt_tos), data=bytes(envelope.original_content),
            login=login, tls=server._under_tls(), tls_cipher=server._tls_cipher(),
            tls_version=server._tls_version()))
        return "250 2.0.0 Message accepted"


class _RecordingSMTP(SMTP):
    # RFC 4954 allows an AUTH line of 12288 octets (set in __init__), and a
    # client answers the empty challenge with a longer line when its initial
    # response (an OAuth token of several KiB) does not fit: lines of up to
    # 64 KiB are read.
    line_length_limit = 1 << 16

    def __init__(self, owner, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.command_size_limits["AUTH"] = 12288
        self._owner = owner
        # Every command passes through the dispatch table built above.
        for verb, method in list(self._smtp_methods.items()):
            self._smtp_methods[verb] = self._recorded(verb, method)

    def _recorded(self, verb, method):
        async def run(arg):
            self._owner._record_command(verb if arg is None else f"{verb} {arg}", self._under_tls())
            return await method(arg)
        return run

    def _under_tls(self):
        return self.transport is not None and self.transport.get_extra_info("ssl_object") is not None

    def _tls_cipher(self):
        ssl_object = self.transport.get_extra_info("ssl_object") if self.transport is not None else None
        return ssl_object.cipher()[0] if ssl_object is not None else None

    def _tls_version(self):
        ssl_object = self.transport.get_extra_info("ssl_object") if self.transport is not None else None
        return ssl_object.version() if ssl_object is not None else None

    async def challenge_auth(self, challenge, *args, **kwargs):
        # The client's answers to 334 challenges (LOGIN's user name and
        # password, base64) are lines of the dialogue too: recorded as sent.
        reader = self._reader
        readline = reader.readline

        async def recorded():
            line = await readline()
            self._owner._record_command(line.decode(errors="replace").rstrip("\r\n"), self._under_tls(), True)
            return line
        reader.readline = recorded
        try:
            return await super().challenge_auth(challenge, *args, **kwargs)
        finally:
            del reader.readline

    def connection_made(self, transport):
        if self._original_transport is None:  # not the switch after STARTTLS
            with self._owner._lock:
                self._owner.connections += 1
        super().connection_made(transport)

    async def smtp_QUIT(self, arg):
        while self._owner.quit_gate is not None and not self._owner.quit_gate.is_set():
            await asyncio.sleep(0.01)
        if self._owner.quit_reply is None:
            self._handler_coroutine.cancel()
            self.transport.close()
            return
        if self._owner.quit_reply.startswith("221"):
            return await super().smtp_QUIT(arg)
        await self.push(self._owner.quit_reply)


class _Controller(Controller):
    def __init__(self, owner, handler, **kwargs):
        self._owner = owner
        super().__init__(handler, **kwargs)

    def factory(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return _RecordingSMTP(self._owner, self.handler, **self.SMTP_kwargs)

    def _trigger_server(self):
        if self.port == 0:
            self.port = self.server.sockets[0].getsockname()[1]
        with socket.create_connection((self.hostname, self.port), 1.0) as raw:
            if self.ssl_context:
                probe = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                probe.check_hostname = False
                probe.verify_mode = ssl.CERT_NONE
                with probe.wrap_socket(raw) as wrapped:
                    wrapped.recv(1024)
            else:
                raw.recv(1024)


def _parse_oauth(mechanism, response):
    """(user, pairs) of an OAUTHBEARER or XOAUTH2 initial response, or None
    when it is malformed. OAUTHBEARER: gs2 header "n,a=USER," or "n,,", then
    ^A, then key=value pairs each ending in ^A, then ^A. XOAUTH2: the pairs
    "user=USER^Aauth=Bearer TOKEN^A" and a final ^A."""
    user = None
    if mechanism == "OAUTHBEARER":
        flag, _, rest = response.partition(b",")
        authzid, comma, rest = rest.partition(b",")
        if flag != b"n" or not comma or not rest.startswith(b"\x01"):
            return None
        if authzid:
            if not authzid.startswith(b"a="):
                return None
            user = authzid[2:].replace(b"=2C", b",").replace(b"=3D", b"=")
        rest = rest[1:]
    else:
        rest = response
    if not rest.endswith(b"\x01\x01"):
        return None
    pairs = {}
    for pair in rest[:-2].split(b"\x01"):
        key, equals, value = pair.partition(b"=")
        if not equals or not key:
            return None
        pairs[key.decode(errors="replace")] = value
    if mechanism == "XOAUTH2":
        user = pairs.pop("user", None)
        if user is None:
            return None
    if "auth" not in pairs:
        return None
    return user, pairs


def free_port(host="127.0.0.1"):
    """A TCP port on `host` that nothing listens on at this moment."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def describe_delivery(delivery, commands):
    """The dialogue, envelope and message as text, credentials masked."""
    lines = ["--- the client's commands, as the server received them ---"]
    for command in commands:
        line = command.line
        if command.sasl:
            line = f"<answer to an AUTH challenge: {len(line)} characters>"
        elif line.upper().startswith("AUTH ") and " " in line[5:]:
            verb, _, rest = line.partition(" ")
            mechanism, _, response = rest.partition(" ")
            line = f"{verb} {mechanism} <initial response: {_describe_plain(response)}>"
        lines.append(("[TLS] " if command.tls else "[plain] ") + line)
    lines.append("--- session ---")
    if delivery.login is not None:
        lines.append(f"authenticated as: {delivery.login.decode(errors='replace')}")
    lines.append(f"message data over TLS: {'yes' if delivery.tls else 'no'}")
    lines.append(f"--- message, {len(delivery.data)} bytes, exactly as received ---")
    return "\n".join(lines) + "\n"


def _describe_plain(response):
    try:
        decoded = base64.b64decode(response, validate=True)
    except ValueError:
        return "not base64"
    for mechanism in OAUTH_MECHANISMS:
        parsed = _parse_oauth(mechanism, decoded)
        if parsed is not None:
            user, pairs = parsed
            user = "none" if user is None else repr(user.decode(errors="replace"))
            return f"{mechanism}, user {user}, token of {len(pairs['auth'].removeprefix(b'Bearer '))} bytes"
    try:
        authzid, user, password = decoded.split(b"\0")
    except ValueError:
        return "not a PLAIN response"
    return (f"authzid {authzid.decode(errors='replace')!r}, user {user.decode(errors='replace')!r}, "
            f"password of {len(password)} bytes")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tls", choices=["implicit", "starttls", "none"], default="implicit")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--login", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ca-bundle", required=True, help="where to write the CA certificate")
    parser.add_argument("--record-dir", required=True,
                        help="each delivery goes here as N.eml, and on exit N.txt (dialogue and envelope)")
    parser.add_argument("--ready-file", required=True, help="receives the port once listening")
    args = parser.parse_args(argv)

    ca = PrivateCA()
    ca.write_bundle(args.ca_bundle)
    record_dir = Path(args.record_dir)
    record_dir.mkdir(parents=True, exist_ok=True)

    def write_message(delivery):
        number = len(server.deliveries)
        (record_dir / f"{number}.eml").write_bytes(delivery.data)

    server = MailServer(tls=args.tls, context=ca.server_context() if args.tls != "none" else None,
                        host=args.host, port=args.port, credentials=(args.login, args.password),
                        on_delivery=write_message)
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    with server:
        ready = Path(args.ready_file)
        ready.with_suffix(".tmp").write_text(f"{server.port}\n")
        os.replace(ready.with_suffix(".tmp"), ready)
        while not stop.wait(0.2):
            pass
    # Written at the end, so that the dialogue includes the QUIT.
    for number, delivery in enumerate(server.deliveries, 1):
        (record_dir / f"{number}.txt").write_text(describe_delivery(delivery, server.commands))
    return 0


if __name__ == "__main__":
    sys.exit(main())
