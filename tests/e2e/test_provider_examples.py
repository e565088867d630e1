"""The mail providers' examples of the README and the man page, tried as a
reader would try them: each configuration runs through the shell against a
real SMTP server on loopback set up as the provider's is (STARTTLS on 587, a
token taken by XOAUTH2 or OAUTHBEARER, a login that is no address, a relay
without AUTH on port 25), only the server's address changed, with a stand-in
on PATH for the command its MAIL_KEY_COMMAND names; and the troubleshooting
entries that the examples lead to quote what the program prints. Runs inside a private network namespace, so port 25 is ours alone."""

import re

import pytest

pytest.register_assert_rewrite("delivery_support", "docs")

import docs
import netns
from conftest import run
from delivery_support import log_messages, parse_message
from smtp_server import OAUTH_MECHANISMS

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]
TOKEN = "EwBwA8l6BAAU-token.of_ann~/+"


@pytest.fixture(autouse=True, scope="module")
def private_network():
    netns.require_private_network()


@pytest.fixture
def shell(install, ca_bundle, scratch_dir):
    """Runs `postwick -r ann@example.net` with `postwick` on PATH beside
    `config`, and each of `commands` (name: shell script) beside it."""
    def shell_(config, commands=None, arguments="-r ann@example.net"):
        program = install(config)
        for name, script in (commands or {}).items():
            path = program.parent / name
            path.write_text("#!/bin/sh\n" + script)
            path.chmod(0o755)
        env = {"PATH": f"{program.parent}:/usr/bin:/bin", "LC_ALL": "C.UTF-8", "SSL_CERT_FILE": str(ca_bundle)}
        return run(["/bin/sh", "-c", f"postwick {arguments}"], cwd=scratch_dir(), env=env)
    return shell_


def printing(text, *, expected_arguments):
    """A stand-in command that prints `text` when called with `expected_arguments`."""
    escaped = text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    return f'[ "$*" = "{expected_arguments}" ] || {{ echo "called as: $*" >&2; exit 3; }}\nprintf \'{escaped}\'\n'


M365_CONFIG = """\
[global]
SEND_MAIL        = jane@example.com
SMTP_SERVER      = smtp.office365.com:587
SMTP_TLS         = starttls
MAIL_AUTH        = oauth2
MAIL_KEY_COMMAND = m365-token jane@example.com
"""
SENDGRID_CONFIG = """\
[global]
SEND_MAIL   = reports@example.com
MAIL_USER   = apikey
MAIL_KEY    = `SG.your-api-key`
SMTP_SERVER = smtp.sendgrid.net:465
"""
SES_CONFIG = """\
[global]
SEND_MAIL   = reports@example.com
MAIL_USER   = AKIAIOSFODNN7EXAMPLE
MAIL_KEY    = `your SMTP password`
SMTP_SERVER = email-smtp.eu-west-1.amazonaws.com:465
"""
LOCAL_CONFIG = """\
[global]
SEND_MAIL   = backup@example.com
SMTP_SERVER = localhost:25
MAIL_AUTH   = none
"""


def test_microsoft_365_takes_the_helpers_token_by_xoauth2_after_starttls(shell, mail_server):
    docs.assert_shown(M365_CONFIG, docs.readme(), "README")
    docs.assert_shown(M365_CONFIG, docs.manpage(), "man page")
    assert "| Microsoft 365 (Exchange Online) | `smtp.office365.com:587` | `SMTP_TLS = starttls`, " \
           "`MAIL_AUTH = oauth2` |" in docs.readme()
    # As Microsoft's: STARTTLS on 587, then LOGIN and XOAUTH2.
    server = mail_server(tls="starttls", exclude_mechanisms=("PLAIN",), oauth=("XOAUTH2",),
                         credentials=("jane@example.com", TOKEN))

    done = shell(docs.with_server(M365_CONFIG, server),
                 {"m365-token": printing(TOKEN + "\r\n", expected_arguments="jane@example.com")})

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, b"TO = [ann@example.net]\n", SUCCESS)
    [attempt] = server.oauth_attempts
    assert (attempt.mechanism, attempt.tls, attempt.user, attempt.accepted) == \
        ("XOAUTH2", True, b"jane@example.com", True)
    [delivery] = server.deliveries
    assert (delivery.mail_from, delivery.tls) == ("jane@example.com", True)


def test_gmail_with_a_token_takes_it_by_oauthbearer(shell, mail_server):
    row = "| Gmail, Google Workspace with a token | `smtp.gmail.com:465` | `MAIL_AUTH = oauth2` |"
    assert row in docs.readme()
    server = mail_server(tls="implicit", oauth=OAUTH_MECHANISMS, credentials=("ann@example.org", TOKEN))
    config = ("[global]\nSEND_MAIL = ann@example.org\nSMTP_SERVER = smtp.gmail.com:465\nMAIL_AUTH = oauth2\n"
              "MAIL_KEY_COMMAND = google-token\n")

    done = shell(docs.with_server(config, server), {"google-token": printing(TOKEN + "\n", expected_arguments="")})

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    [attempt] = server.oauth_attempts
    assert (attempt.mechanism, attempt.user, attempt.pairs["host"], attempt.accepted) == \
        ("OAUTHBEARER", b"ann@example.org", b"localhost", True)


@pytest.mark.parametrize("config, login, password, shown_in", [
    (SENDGRID_CONFIG, "apikey", "SG.your-api-key", ("README", "man page")),
    (SES_CONFIG, "AKIAIOSFODNN7EXAMPLE", "your SMTP password", ("README",)),
], ids=["SendGrid", "Amazon SES"])
def test_relays_log_in_with_a_name_that_is_no_address(shell, mail_server, config, login, password, shown_in):
    for where in shown_in:
        docs.assert_shown(config, docs.readme() if where == "README" else docs.manpage(), where)
    server = mail_server(tls="implicit", credentials=(login, password))

    done = shell(docs.with_server(config, server))

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.logins == [login.encode()]
    [delivery] = server.deliveries
    assert delivery.mail_from == "reports@example.com"
    assert parse_message(delivery.data)["From"] == "reports@example.com"


@pytest.mark.parametrize("tls", ["none", "starttls"])
def test_local_server_takes_mail_without_a_login(shell, mail_server, tls):
    docs.assert_shown(LOCAL_CONFIG, docs.readme(), "README")
    server = mail_server(tls=tls, auth=False, port=25, credentials=None)

    done = shell(LOCAL_CONFIG)

    assert (done.status, done.stdout, log_messages(done.stderr)) == (0, b"TO = [ann@example.net]\n", SUCCESS)
    assert not any(line.startswith("AUTH") for line in server.command_lines())
    [delivery] = server.deliveries
    assert (delivery.mail_from, delivery.login, delivery.tls) == ("backup@example.com", None, tls == "starttls")


def provider_table():
    """The README's provider table: (provider, SMTP_SERVER, the KEY = value
    settings of its other keys, parenthesised remarks left out)."""
    section = docs.readme().split("\n## Mail providers\n")[1].split("\n## ")[0]
    rows = []
    for line in section.splitlines():
        if not line.startswith("| ") or line.startswith("| Provider |"):
            continue
        provider, server, others = (cell.strip() for cell in line.strip("|").split("|")[:3])
        address = re.match(r"`([\w.-]+:\d+)`", server)
        if address:
            settings = re.findall(r"`([A-Z_]+) = ([^`]+)`", re.sub(r"\(.*?\)", "", others))
            rows.append((provider, address.group(1), settings))
    return rows


# What the test knows of each provider, apart from the table: its login if
# that is no address; Microsoft 365 takes tokens by XOAUTH2 alone, Google's
# token row by both mechanisms.
LOGINS = {"SendGrid": "apikey", "Amazon SES": "AKIAIOSFODNN7EXAMPLE"}
TOKEN_MECHANISMS = {"Microsoft 365 (Exchange Online)": ("XOAUTH2",),
                    "Gmail, Google Workspace with a token": OAUTH_MECHANISMS}


def test_every_provider_of_the_table_is_reached_as_it_says(shell, mail_server):
    rows = provider_table()
    assert [row[0] for row in rows][:5] == ["Microsoft 365 (Exchange Online)", "Outlook.com", "iCloud Mail",
                                            "Gmail, Google Workspace", "Gmail, Google Workspace with a token"]
    for provider, address, settings in rows:
        # The server as the provider's, by its port: STARTTLS on 587, plain
        # and without AUTH on 25 (a relay), TLS from the first byte on 465.
        port = address.rsplit(":", 1)[1]
        tls = {"587": "starttls", "25": "none"}.get(port, "implicit")
        login = LOGINS.get(provider, "you@example.com")
        options = {"tls": tls, "credentials": (login, "app pw")}
        if provider in TOKEN_MECHANISMS:
            options.update(oauth=TOKEN_MECHANISMS[provider], exclude_mechanisms=("PLAIN", "LOGIN"),
                           credentials=(login, TOKEN))
        if port == "25":
            options.update(auth=False, credentials=None, port=25)
        server = mail_server(**options)
        # The configuration as the row says, the key as its MAIL_AUTH wants.
        auth = dict(settings).get("MAIL_AUTH", "password")
        key = {"oauth2": "MAIL_KEY_COMMAND = token-helper\n", "none": ""}.get(auth, "MAIL_KEY = app pw\n")
        config = (f"[global]\nSEND_MAIL = you@example.com\nSMTP_SERVER = localhost:{server.port}\n"
                  + "".join(f"{name} = {value}\n" for name, value in settings) + key)

        done = shell(config, {"token-helper": printing(TOKEN + "\n", expected_arguments="")})

        assert (done.status, log_messages(done.stderr)) == (0, SUCCESS), (provider, done.stderr)
        assert (b"SSL mode\n" in done.stdout) == (tls == "implicit"), provider
        [delivery] = server.deliveries
        assert (delivery.mail_from, delivery.login, delivery.tls) == \
            ("you@example.com", None if port == "25" else login.encode(), tls != "none"), provider


KEY_COMMANDS = [
    # pass prints the password on its first line, then what else the entry holds.
    ("MAIL_KEY_COMMAND = pass show mail/example", "pass", "show mail/example", "s3cret pw\nlogin: you\n"),
    ("MAIL_KEY_COMMAND = secret-tool lookup service smtp user you@example.com", "secret-tool",
     "lookup service smtp user you@example.com", "s3cret pw"),
]


@pytest.mark.parametrize("line, command, arguments, output", KEY_COMMANDS, ids=["pass", "secret-tool"])
def test_key_from_a_password_store_or_keyring(shell, mail_server, line, command, arguments, output):
    docs.assert_shown(line, docs.readme(), "README")
    docs.assert_shown(line, docs.manpage(), "man page")
    server = mail_server(tls="implicit", credentials=("you@example.com", "s3cret pw"))
    config = f"[global]\nSEND_MAIL = you@example.com\n{line}\nSMTP_SERVER = smtp.example.com:465\n"

    done = shell(docs.with_server(config, server), {command: printing(output, expected_arguments=arguments)})

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.logins == [b"you@example.com"]


# The troubleshooting entries that the keys' own examples lead to: the
# configuration (its server where {port} stands), how the test server is set
# up, and the message that both documents quote.
ACCOUNT = "[global]\nSEND_MAIL = you@example.com\nSMTP_SERVER = localhost:{port}\n"
TROUBLES = [
    ("STARTTLS required, not offered", ACCOUNT + "MAIL_KEY = x\nSMTP_TLS = starttls\n", {"tls": "none"},
     "Failed to send email: smtp: server doesn't offer STARTTLS, which SMTP_TLS = starttls requires"),
    ("relay without AUTH on port 25", "[global]\nSEND_MAIL = you@example.com\nSMTP_SERVER = localhost:25\n"
     "MAIL_KEY = x\n", {"tls": "none", "auth": False, "port": 25},
     "Failed to send email: smtp: server doesn't support AUTH"),
]


@pytest.mark.parametrize("config, server_options, message", [row[1:] for row in TROUBLES],
                         ids=[row[0] for row in TROUBLES])
def test_troubleshooting_messages_are_what_the_program_prints(shell, mail_server, config, server_options,
                                                             message):
    assert f"`{message}`" in docs.readme(), message
    assert message in docs.manpage_list_tags(), message
    server = mail_server(credentials=("you@example.com", "x"), **server_options)

    done = shell(config.replace("{port}", str(server.port)))

    assert (done.status, log_messages(done.stderr)) == (1, [message])
    assert server.deliveries == []
