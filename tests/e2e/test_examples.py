"""The README's and the man page's examples, tried as a reader would try
them: each command line runs through the shell, with `postwick` found on
PATH beside its postwick.ini, against a real SMTP server on loopback; each
configuration block is the file that server's account is set up with, only
the server's address changed; and each message that the troubleshooting
lists quote is the one the program prints in the situation they name."""

import fcntl
import os
import shutil

import pytest

pytest.register_assert_rewrite("delivery_support", "docs")

import docs
from conftest import run, usage
from delivery_support import log_messages, parse_message
from smtp_server import self_signed_context

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]


@pytest.fixture
def shell(install, ca_bundle, scratch_dir):
    """Runs a command line with `postwick` on PATH, beside `config`, in a
    directory holding summary.txt and report.pdf."""
    def shell_(command, config, trusted=True):
        program = install(config)
        work = scratch_dir()
        (work / "summary.txt").write_text("All jobs ran.\nNone failed.\n")
        (work / "report.pdf").write_bytes(b"%PDF-1.4\n% figures\n")
        env = {"PATH": f"{program.parent}:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        if trusted:
            env["SSL_CERT_FILE"] = str(ca_bundle)
        return run(["/bin/sh", "-c", command], cwd=work, env=env)
    return shell_


def account(sender, password):
    return f"[global]\nSEND_MAIL = {sender}\nMAIL_KEY = {password}\nSMTP_SERVER = smtp.example.com:465\n"


README_COMMAND = """\
postwick -r 'ann@example.com bob@example.org' -s 'Nightly report' \\
         -t "$(cat summary.txt)" -a report.pdf
"""
MANPAGE_COMMAND = """\
postwick -r 'ann@example.com bob@example.org' -s 'Report' \\
    -t 'The figures are attached.' -a report.pdf
"""


@pytest.mark.parametrize("command, shown_in, subject, text", [
    (README_COMMAND, "README", "Nightly report", "All jobs ran.\nNone failed."),
    (MANPAGE_COMMAND, "man page", "Report", "The figures are attached."),
])
def test_sending_a_report_to_two_recipients(shell, mail_server, command, shown_in, subject, text):
    docs.assert_shown(command, docs.readme() if shown_in == "README" else docs.manpage(), shown_in)
    server = mail_server(credentials=("you@example.com", "secret"))

    done = shell(command, docs.with_server(account("you@example.com", "secret"), server))

    assert (done.status, done.stdout) == (0, b"TO = [ann@example.com bob@example.org]\nSSL mode\n"), done.stderr
    assert log_messages(done.stderr) == SUCCESS
    [delivery] = server.deliveries
    assert delivery.rcpt_tos == ["ann@example.com", "bob@example.org"]
    message = parse_message(delivery.data)
    assert message["Subject"] == subject
    body, attachment = message.iter_parts()
    assert body.get_content().replace("\r\n", "\n") == text
    assert (attachment.get_filename(), attachment.get_content_type()) == ("report.pdf", "application/pdf")


FIRST_RUN_CONFIG = """\
[global]
SEND_MAIL   = you@example.com
MAIL_KEY    = `your password`
SMTP_SERVER = smtp.example.com:465
"""
FIRST_RUN_COMMAND = "postwick -r you@example.com -s 'postwick test' -t 'It works.'"
README_CONFIG = """\
[global]
SEND_MAIL   = jane@example.com          ; the From, and the login name
MAIL_KEY    = `my password; #1  `       ; backquotes keep every character
SMTP_SERVER = smtp.example.com:465      ; host:port
"""
MANPAGE_KEY_LINE = "MAIL_KEY = `s3cret;#  `"


@pytest.mark.parametrize("config, login, password, shown_in", [
    (FIRST_RUN_CONFIG, "you@example.com", "your password", "both"),
    (README_CONFIG, "jane@example.com", "my password; #1  ", "README"),
    (account("you@example.com", "x").replace("MAIL_KEY = x", MANPAGE_KEY_LINE), "you@example.com", "s3cret;#  ",
     "man page"),
    (account("you@example.com", "`abc#123`"), "you@example.com", "abc#123", "README troubleshooting"),
], ids=["first run", "README configuration", "man page backquoted password", "troubleshooting's mend"])
def test_configuration_examples_log_in_with_the_password_they_show(shell, mail_server, config, login, password,
                                                                   shown_in):
    if shown_in in ("README", "both"):
        docs.assert_shown(config, docs.readme(), "README")
    if shown_in in ("man page", "both"):
        docs.assert_shown(MANPAGE_KEY_LINE if shown_in == "man page" else config, docs.manpage(), "man page")
    if shown_in == "README troubleshooting":
        assert "`` MAIL_KEY = `abc#123` ``" in docs.readme()
    server = mail_server(credentials=(login, password))

    done = shell(FIRST_RUN_COMMAND, docs.with_server(config, server))

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert done.stdout == b"TO = [you@example.com]\nSSL mode\n"
    assert server.logins == [login.encode()]
    [delivery] = server.deliveries
    assert delivery.mail_from == login
    assert parse_message(delivery.data)["From"] == login


def test_first_run_command_is_shown_in_both():
    docs.assert_shown(FIRST_RUN_COMMAND, docs.readme(), "README")
    docs.assert_shown(FIRST_RUN_COMMAND, docs.manpage(), "man page")


def test_recipients_with_display_names_as_the_documents_write_them(shell, mail_server):
    server = mail_server(credentials=("you@example.com", "secret"))
    config = docs.with_server(account("you@example.com", "secret"), server)
    readme = docs.readme()
    for shown in ("`Jane<jane@example.com>`", "`-r '\"Doe,Jane\"<jane@example.com>'`",
                  "`\"Doe,Jane\" <jane@example.com>`"):
        assert shown in readme, shown

    done = shell("""postwick -r 'Jane<jane@example.com> "Doe,Jane"<jane@example.com>'""", config)

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    [delivery] = server.deliveries
    assert delivery.rcpt_tos == ["jane@example.com", "jane@example.com"]
    to = parse_message(delivery.data)["To"].addresses
    assert [(a.display_name, a.addr_spec) for a in to] == [("Jane", "jane@example.com"),
                                                          ("Doe,Jane", "jane@example.com")]


def test_private_ca_trusted_for_one_run(shell, mail_server, ca_bundle):
    command = "SSL_CERT_FILE=/etc/myca/ca.pem postwick -r ops@example.com -s test"
    docs.assert_shown(command, docs.manpage(), "man page")
    server = mail_server(credentials=("you@example.com", "secret"))

    done = shell(command.replace("/etc/myca/ca.pem", str(ca_bundle)),
                 docs.with_server(account("you@example.com", "secret"), server), trusted=False)

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert len(server.deliveries) == 1


def test_checking_the_attachment_first(shell, mail_server):
    check = "[ -f report.pdf ] && [ -r report.pdf ] || { echo 'no report.pdf' >&2; exit 1; }"
    assert f"`{check}`" in docs.readme()
    docs.assert_shown(check, docs.manpage(), "man page")
    server = mail_server(credentials=("you@example.com", "secret"))
    config = docs.with_server(account("you@example.com", "secret"), server)

    # Without the check, a missing file is left out and the run succeeds.
    unchecked = shell("postwick -r ann@example.com -a missing.pdf", config)
    assert (unchecked.status, log_messages(unchecked.stderr)) == (0, SUCCESS)
    assert not parse_message(server.deliveries[0].data).is_multipart()

    assert shell(f"{check}", config).status == 0
    missing = shell(f"rm report.pdf; {check}", config)
    assert (missing.status, missing.stderr) == (1, b"no report.pdf\n")


# The troubleshooting entries: what is wrong, the run, and the message that
# both documents quote for it (with smtp.example.com for the server's host).
LOGIN = ("you@example.com", "abc#123")
TROUBLES = [
    ("misspelt section header", "[Global]\nSEND_MAIL = you@example.com\nMAIL_KEY = `abc#123`\n"
     "SMTP_SERVER = localhost:{port}\n", "-r you@example.com",
     "SMTP_SERVER is missing or empty"),
    ("missing server key", "[global]\nSEND_MAIL = you@example.com\n", "-r you@example.com",
     "SMTP_SERVER is missing or empty"),
    ("server without a port", "[global]\nSEND_MAIL = you@example.com\nSMTP_SERVER = smtp.example.com\n",
     "-r you@example.com", 'SMTP_SERVER "smtp.example.com" is not of the form host:port'),
    ("server port out of range", "[global]\nSEND_MAIL = you@example.com\nSMTP_SERVER = smtp.example.com:74001\n",
     "-r you@example.com", 'SMTP_SERVER "smtp.example.com:74001": the port must be a number from 1 to 65535'),
    ("IPv4 address with a leading zero", "[global]\nSEND_MAIL = you@example.com\nSMTP_SERVER = 010.0.0.1:465\n",
     "-r you@example.com", 'SMTP_SERVER "010.0.0.1:465": the host reads as the IP address 8.0.0.1; write an IPv4 '
     "address as four numbers from 0 to 255 without leading zeros"),
    ("misspelt sender key", "[global]\nsend_mail = you@example.com\nSMTP_SERVER = localhost:{port}\n",
     "-r you@example.com", "SEND_MAIL is missing or empty"),
    ("no recipients", account(*LOGIN), "", "Must specify at least one From address and one To address"),
    ("display name with a blank in -r", account(*LOGIN), "-r 'Jane Doe <jane@example.com>'",
     "mail: missing '@' or angle-addr"),
    ("no address in SEND_MAIL", account("you", "`abc#123`"), "-r you@example.com", "mail: missing '@' or angle-addr"),
    ("recipients separated by commas", account(*LOGIN), "-r 'ann@example.com, bob@example.org'",
     'mail: expected single address, got ","'),
    ("backslash ending the line before SMTP_SERVER", "[global]\nSEND_MAIL = you@example.com\nMAIL_KEY = abc\\\n"
     "SMTP_SERVER = localhost:{port}\n", "-r you@example.com", "SMTP_SERVER is missing or empty"),
    ("comment sign in a plain password", account("you@example.com", "abc#123"), "-r you@example.com",
     "535 5.7.8 Authentication credentials invalid"),
    ("misspelt password key", account("you@example.com", "x").replace("MAIL_KEY", "MAIL_PASS"), "-r you@example.com",
     "MAIL_KEY is missing from the configuration"),
    ("both key sources", account(*LOGIN) + "MAIL_KEY_COMMAND = pass show mail\n", "-r you@example.com",
     "Fail to read config file: MAIL_KEY and MAIL_KEY_COMMAND are both set; keep one of them"),
    ("a bad MAIL_AUTH", account(*LOGIN) + "MAIL_AUTH = basic\n", "-r you@example.com",
     'Fail to read config file: MAIL_AUTH "basic" must be password, oauth2 or none'),
    ("a bad SMTP_TLS", account(*LOGIN) + "SMTP_TLS = yes\n", "-r you@example.com",
     'Fail to read config file: SMTP_TLS "yes" must be starttls or implicit, or be left out'),
    ("a failing key command", account(*LOGIN).replace("MAIL_KEY = abc#123", "MAIL_KEY_COMMAND = exit 2"),
     "-r you@example.com", "MAIL_KEY_COMMAND failed: exit status 2"),
    ("a password server and MAIL_AUTH = oauth2", account(*LOGIN) + "MAIL_AUTH = oauth2\n", "-r you@example.com",
     "smtp: server offers neither OAUTHBEARER nor XOAUTH2, which MAIL_AUTH = oauth2 needs"),
    ("display name in SEND_MAIL", account("You <you@example.com>", "`abc#123`"), "-r you@example.com",
     "535 5.7.8 Authentication credentials invalid"),
    ("private CA not trusted", account(*LOGIN), "-r you@example.com",
     "TLS handshake with smtp.example.com failed: unable to get local issuer certificate"),
    ("self-signed certificate", account(*LOGIN), "-r you@example.com",
     "TLS handshake with smtp.example.com failed: self-signed certificate"),
    ("expired certificate", account(*LOGIN), "-r you@example.com",
     "TLS handshake with smtp.example.com failed: certificate has expired"),
]
# The rows whose server shows a certificate other than a valid one of the CA
# that the run trusts.
CERTIFICATES = {
    "self-signed certificate": lambda ca: self_signed_context(),
    "certificate has expired": lambda ca: ca.server_context(expired=True),
}


@pytest.mark.parametrize("config, arguments, message", [row[1:] for row in TROUBLES], ids=[row[0] for row in TROUBLES])
def test_troubleshooting_messages_are_what_the_program_prints(shell, mail_server, ca, config, arguments, message):
    failure = message if message.startswith("Fail to read") else f"Failed to send email: {message}"
    assert f"`{failure}`" in docs.readme(), failure
    assert failure in docs.manpage_list_tags(), failure
    contexts = [make(ca) for ending, make in CERTIFICATES.items() if message.endswith(ending)]
    server = mail_server(credentials=LOGIN, **({"context": contexts[0]} if contexts else {}))
    config = config.replace("{port}", str(server.port))
    if "smtp.example.com:465" in config:
        config = docs.with_server(config, server)

    done = shell(f"postwick {arguments}", config, trusted="local issuer" not in message)

    assert done.status == 1
    assert log_messages(done.stderr) == [failure.replace("smtp.example.com failed", "localhost failed")]
    assert server.deliveries == []


def test_ssl_mode_is_printed_for_a_run_that_never_connects(shell, mail_server):
    assert "`SSL mode` whenever the\nport is not 25" in docs.readme()
    server = mail_server(credentials=LOGIN)

    done = shell("postwick -r 'Jane Doe <jane@example.com>'", docs.with_server(account(*LOGIN), server))

    assert (done.status, done.stdout) == (1, b"TO = [Jane Doe <jane@example.com>]\nSSL mode\n")
    assert server.connections == 0


@pytest.mark.parametrize("option", ["-h", "-x"])
def test_missing_configuration_message(install, private_etc, option):
    failure = "Fail to read config file: open /etc/postwick.ini: no such file or directory"
    assert f"`{failure}`" in docs.readme()
    assert failure in docs.manpage_list_tags()
    assert "without\none that can be read `postwick -h` and `postwick -x` exit 1" in docs.readme()
    program = install(None)

    done = run(["postwick", option], env={"PATH": f"{program.parent}:/usr/bin:/bin"}, cwd=program.parent,
               prefix=private_etc(None))

    assert (done.status, log_messages(done.stderr)) == (1, [failure])


def test_unreadable_system_configuration_message(install, postwick_bin, private_etc):
    failure = "Fail to read config file: open /etc/postwick.ini: permission denied"
    assert f"`{failure}`" in docs.readme()
    assert failure in docs.manpage_list_tags()
    program = install(None)
    # A copy, which the unprivileged user can run wherever the build tree is.
    program.unlink()
    shutil.copy2(postwick_bin, program)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    in_private_etc = private_etc(account(*LOGIN))
    os.chmod(in_private_etc[-1], 0o600)  # the file copied to /etc, mode and owner kept: root's alone

    done = run([str(program), "-h"], prefix=in_private_etc + nobody)

    assert (done.status, log_messages(done.stderr)) == (1, [failure])


def test_directory_in_place_of_the_configuration(install):
    shown = "Fail to read config file: BOM: read /home/you/mail/postwick.ini: is a directory"
    assert f"`{shown}`" in docs.readme()
    assert shown in docs.manpage_list_tags()
    program = install(None)
    (program.parent / "postwick.ini").mkdir()

    done = run([str(program), "-h"])

    assert (done.status, log_messages(done.stderr)) == (1, [shown.replace("/home/you/mail", str(program.parent))])


def test_configuration_saved_as_utf16(install):
    readme = docs.readme()
    assert "`Fail to read config file: key-value delimiter not found: ` followed by" in readme
    assert "UTF-16 (a Windows editor's \"Unicode\")" in readme and "Save it as UTF-8." in readme
    program = install(None)
    # As a Windows editor saves "Unicode": UTF-16LE after its byte-order mark, CR LF line ends.
    saved = b"\xff\xfe" + account(*LOGIN).replace("\n", "\r\n").encode("utf-16-le")
    (program.parent / "postwick.ini").write_bytes(saved)

    done = run([str(program), "-h"])

    # Read as UTF-8, the NUL after the last line feed is a last line of one
    # word, which the message names by its number.
    [message] = log_messages(done.stderr)
    assert done.status == 1
    last_line = saved.count(b"\n") + 1
    assert message == f"Fail to read config file: key-value delimiter not found: line {last_line}"


def test_usage_text_is_the_one_shown(shell):
    block = docs.readme().split("```text\nUsage of postwick:\n")[1].split("```")[0]
    english = ['`添加附件` "add an attachment"', '`接收者邮箱` "the recipients\'\nmailboxes"', '`主题` "subject"',
               '`文本` "text"']
    assert all(meaning in docs.readme() for meaning in english)

    done = shell("postwick -h", account(*LOGIN))

    assert (done.status, done.stdout, done.stderr) == (0, b"", usage("postwick"))
    docs.assert_shown("Usage of postwick:\n" + block, done.stderr.decode(), "postwick -h")


NIGHTLY_REPORT = """\
#!/bin/sh
report=/var/backups/report.csv
[ -f "$report" ] && [ -r "$report" ] || { echo "no $report"; exit 1; }
out=$(postwick -r ops@example.com -s 'Nightly report' -a "$report" 2>&1) ||
    { printf '%s\\n' "$out"; exit 1; }
"""
CRONTAB_LINE = "15 6 * * *  flock -n /run/lock/nightly-report.lock /usr/local/bin/nightly-report"


def from_cron(script_command, lock_path):
    """The crontab line's command, with the README's script at ./nightly-report,
    its report at `lock_path`'s side and the lock at `lock_path`, the test's own
    (the build trees' tests run at the same time)."""
    command = CRONTAB_LINE.split(None, 5)[5].replace("/usr/local/bin/nightly-report", "./nightly-report")
    command = command.replace("/run/lock/nightly-report.lock", str(lock_path))
    script_command = script_command.replace("/var/backups/report.csv", str(lock_path.parent / "report.csv"))
    return f"cat >nightly-report <<'SCRIPT'\n{script_command}SCRIPT\nchmod +x nightly-report\n{command}"


def test_cron_job_prints_only_when_it_fails(shell, mail_server, tmp_path):
    for text, where in ((docs.readme(), "README"), (docs.manpage(), "man page")):
        docs.assert_shown(NIGHTLY_REPORT, text, where)
        docs.assert_shown(CRONTAB_LINE, text, where)
    server = mail_server(credentials=("you@example.com", "secret"))

    # Without the report nothing is sent, and the script says why.
    missing = shell(from_cron(NIGHTLY_REPORT, tmp_path / "lock"), docs.with_server(account("you@example.com", "secret"), server))
    assert (missing.status, missing.stdout, missing.stderr) == (1, f"no {tmp_path / 'report.csv'}\n".encode(), b"")
    assert server.connections == 0

    (tmp_path / "report.csv").write_text("job,status\nbackup,ok\n")
    sent = shell(from_cron(NIGHTLY_REPORT, tmp_path / "lock"), docs.with_server(account("you@example.com", "secret"), server))
    assert (sent.status, sent.stdout, sent.stderr) == (0, b"", b"")
    assert server.deliveries[0].rcpt_tos == ["ops@example.com"]
    [part] = [p for p in parse_message(server.deliveries[0].data).iter_attachments()]
    assert (part.get_filename(), part.get_content()) == ("report.csv", "job,status\nbackup,ok\n")

    refused = shell(from_cron(NIGHTLY_REPORT, tmp_path / "lock"), docs.with_server(account("you@example.com", "wrong"), server))
    assert (refused.status, refused.stderr) == (1, b"")
    assert refused.stdout.startswith(b"TO = [ops@example.com]\nSSL mode\n")
    assert log_messages(refused.stdout.split(b"SSL mode\n", 1)[1]) == \
        ["Failed to send email: 535 5.7.8 Authentication credentials invalid"]
    assert len(server.deliveries) == 1


def test_cron_job_skips_a_run_while_the_last_one_holds_the_lock(shell, mail_server, tmp_path):
    server = mail_server(credentials=("you@example.com", "secret"))
    with open(tmp_path / "lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        skipped = shell(from_cron(NIGHTLY_REPORT, tmp_path / "lock"), docs.with_server(account("you@example.com", "secret"), server))
    assert (skipped.status, skipped.stdout, skipped.stderr) == (1, b"", b"")
    assert server.connections == 0
