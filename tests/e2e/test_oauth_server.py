"""The test server's OAuth 2.0 mechanisms, driven by Python's smtplib: the
delivery tests of MAIL_AUTH = oauth2 rely on them to check the token and to
play each mechanism's error challenge as providers do."""

import base64
import json
import smtplib

import pytest

from smtp_server import OAUTH_DUMMIES, OAUTH_MECHANISMS, MailServer

USER, TOKEN = "ann@example.org", "ya29.token-of-ann"


def initial_response(mechanism, port, token, user=USER):
    if mechanism == "OAUTHBEARER":
        return f"n,a={user},\x01host=127.0.0.1\x01port={port}\x01auth=Bearer {token}\x01\x01"
    return f"user={user}\x01auth=Bearer {token}\x01\x01"


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


@pytest.fixture
def serve():
    started = []

    def start(**options):
        server = MailServer(tls="none", credentials=(USER, TOKEN), **options).start()
        started.append(server)
        client = smtplib.SMTP("127.0.0.1", server.port)
        client.ehlo("localhost")
        return server, client

    yield start
    for server in started:
        server.stop()


@pytest.mark.parametrize("mechanism", OAUTH_MECHANISMS)
def test_token_checked_in_the_auth_line_or_after_the_empty_challenge(serve, mechanism):
    server, client = serve(oauth=OAUTH_MECHANISMS)
    assert client.esmtp_features["auth"].split() == ["LOGIN", "OAUTHBEARER", "PLAIN", "XOAUTH2"]
    response = b64(initial_response(mechanism, server.port, TOKEN))
    assert client.docmd("AUTH", f"{mechanism} {response}")[0] == 235
    client.close()
    _, client = serve(oauth=OAUTH_MECHANISMS)
    assert client.docmd("AUTH", mechanism) == (334, b"")
    assert client.docmd(response)[0] == 235
    attempts = [(a.mechanism, a.initial_in_line, a.user, a.accepted) for a in server.oauth_attempts]
    assert attempts == [(mechanism, True, USER.encode(), True)]
    if mechanism == "OAUTHBEARER":
        assert server.oauth_attempts[0].pairs == {"host": b"127.0.0.1", "port": str(server.port).encode(),
                                                  "auth": f"Bearer {TOKEN}".encode()}


@pytest.mark.parametrize("mechanism", OAUTH_MECHANISMS)
@pytest.mark.parametrize("user, token", [(USER, "expired"), ("bob@example.org", TOKEN)])
def test_wrong_token_or_user_gets_the_error_challenge_then_535(serve, mechanism, user, token):
    server, client = serve(oauth=(mechanism,), exclude_mechanisms=("PLAIN", "LOGIN"))
    assert client.esmtp_features["auth"].split() == [mechanism]
    code, challenge = client.docmd("AUTH", f"{mechanism} {b64(initial_response(mechanism, server.port, token, user))}")
    assert code == 334 and "status" in json.loads(base64.b64decode(challenge))
    assert client.docmd(b64(OAUTH_DUMMIES[mechanism]))[0] == 535
    assert [(a.accepted, a.dummy) for a in server.oauth_attempts] == [(False, OAUTH_DUMMIES[mechanism])]


@pytest.mark.parametrize("mechanism", OAUTH_MECHANISMS)
def test_without_the_error_challenge_a_wrong_token_gets_535_at_once(serve, mechanism):
    server, client = serve(oauth=(mechanism,), oauth_error=False)
    assert client.docmd("AUTH", f"{mechanism} {b64(initial_response(mechanism, server.port, 'expired'))}")[0] == 535


def test_auth_line_up_to_the_limit_of_rfc_4954(serve):
    # "AUTH XOAUTH2 ", base64 of 35 bytes and the token, CR LF: 12287 octets
    # for a token of 9169 bytes (read, and answered with the error
    # challenge), 12291 for one byte more (refused as too long).
    server, client = serve(oauth=("XOAUTH2",))
    for size, code in [(9169, 334), (9170, 500)]:
        reply = client.docmd("AUTH", f"XOAUTH2 {b64(initial_response('XOAUTH2', server.port, 'k' * size))}")
        assert reply[0] == code, reply
        if code == 334:
            assert client.docmd("")[0] == 535
