"""Runs that confine themselves before connecting still deliver exactly as
before on every path: TLS from the first byte, STARTTLS on port 25 and plain
to the local machine, to a name from /etc/hosts, trusting the test's CA as
SSL_CERT_FILE, through a hashed SSL_CERT_DIR whose link points elsewhere, or
installed in the system's directory as update-ca-certificates lays it out,
with the local time from TZ or from /etc/localtime. Port 25 is ours in a
private network namespace; the system's files are replaced only in a private
mount namespace."""

import datetime
import email.utils
import math
import os
import shutil
import subprocess
import time
import zoneinfo

import pytest

pytest.register_assert_rewrite("delivery_support")

import netns
from conftest import run
from delivery_support import SENDER_PATH, log_messages, parse_message, plain_response, secret_forms

pytest_plugins = ["delivery_support"]

STAMP_FORMAT = "%Y/%m/%d %H:%M:%S "
AUTH = f"AUTH PLAIN {plain_response()}"
TRANSACTION = [f"MAIL FROM:<{SENDER_PATH}> BODY=8BITMIME SMTPUTF8", "RCPT TO:<ann@example.net>", "DATA", "QUIT"]

PATHS = {
    "implicit TLS": dict(server=dict(tls="implicit"), address="localhost:{port}",
                         stdout=b"TO = [ann@example.net]\nSSL mode\n",
                         commands=["EHLO localhost", AUTH, *TRANSACTION], tls=True),
    "STARTTLS": dict(server=dict(tls="starttls", port=25), address="localhost:25",
                     stdout=b"TO = [ann@example.net]\n",
                     commands=["EHLO localhost", "STARTTLS", "EHLO localhost", AUTH, *TRANSACTION], tls=True),
    "plain to localhost": dict(server=dict(tls="none", port=25), address="localhost:25",
                               stdout=b"TO = [ann@example.net]\n",
                               commands=["EHLO localhost", AUTH, *TRANSACTION], tls=False),
}


@pytest.fixture(autouse=True, scope="module")
def private_network():
    netns.require_private_network()


@pytest.fixture(scope="module")
def hashed_roots(ca_bundle, tmp_path_factory):
    """A directory holding the CA under its subject-hash name, as a link to
    the bundle in another directory."""
    subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(ca_bundle)],
                                  capture_output=True, text=True, check=True).stdout.strip()
    directory = tmp_path_factory.mktemp("hashed")
    (directory / f"{subject_hash}.0").symlink_to(ca_bundle.resolve())
    return directory


@pytest.fixture(scope="module")
def system_roots(ca_bundle, tmp_path_factory):
    """The system's hashed directory as update-ca-certificates makes it, for
    the test's CA installed as the administrator's own root: NAME.pem links to
    the copy in /usr/local/share/ca-certificates (the packaged roots' directory
    where that one is missing), and the subject-hash name links to NAME.pem.
    Returns the bind mounts that put both in place."""
    subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(ca_bundle)],
                                  capture_output=True, text=True, check=True).stdout.strip()
    sources = "/usr/local/share/ca-certificates"
    if not os.path.isdir(sources):
        sources = "/usr/share/ca-certificates"
    certs, roots = tmp_path_factory.mktemp("certs"), tmp_path_factory.mktemp("roots")
    shutil.copy(ca_bundle, roots / "postwick-test-ca.crt")
    (certs / "postwick-test-ca.pem").symlink_to(f"{sources}/postwick-test-ca.crt")
    (certs / f"{subject_hash}.0").symlink_to("postwick-test-ca.pem")
    system_directory = os.path.realpath("/usr/lib/ssl/certs")
    return [(certs, system_directory), (roots, sources)]


def private_mounts_prefix(mounts):
    """A prefix that runs the command with each (source, target) bind-mounted
    in a private mount namespace; the real files are never touched."""
    if not mounts:
        return ()
    if os.geteuid() != 0:
        pytest.skip("needs root to give the run its own system files (unshare -m, bind mount)")
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("needs unshare(1) from util-linux")
    script = " && ".join(f'mount --bind "${{{2 * i + 1}}}" "${{{2 * i + 2}}}"' for i in range(len(mounts)))
    paths = [str(path) for pair in mounts for path in pair]
    return [unshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            f'{script} && shift {len(paths)} && exec "$@"', "sh", *paths]


def stamps_between(before, after, zone):
    return {datetime.datetime.fromtimestamp(second, zone).strftime(STAMP_FORMAT)
            for second in range(math.floor(before), math.ceil(after) + 1)}


@pytest.mark.parametrize("zone_source", ["TZ", "/etc/localtime"])
@pytest.mark.parametrize("trust", ["SSL_CERT_FILE", "SSL_CERT_DIR", "the system's directory"])
@pytest.mark.parametrize("path", PATHS)
def test_confined_run_delivers_the_same_bytes_and_log_line(
        postwick, mail_server, ca_bundle, hashed_roots, system_roots, path, trust, zone_source):
    case = PATHS[path]
    server = mail_server(auth=True, **case["server"])
    postwick.configure(case["address"].format(port=server.port))
    env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT") and k != "TZ"}
    mounts = []
    if trust == "SSL_CERT_FILE":
        env["SSL_CERT_FILE"] = str(ca_bundle)
    elif trust == "SSL_CERT_DIR":
        env["SSL_CERT_DIR"] = str(hashed_roots)
    else:
        mounts += system_roots
    if zone_source == "TZ":
        zone = zoneinfo.ZoneInfo("America/New_York")
        env["TZ"] = "America/New_York"
    else:
        zone = zoneinfo.ZoneInfo("Asia/Kolkata")
        mounts.append(("/usr/share/zoneinfo/Asia/Kolkata", "/etc/localtime"))
    prefix = private_mounts_prefix(mounts)

    before = time.time()
    done = run([postwick.program, "-r", "ann@example.net", "-s", "Zeitzone", "-t", "Grüße"], env=env, prefix=prefix)
    after = time.time()

    assert (done.status, done.stdout) == (0, case["stdout"]), done.stderr
    assert log_messages(done.stderr) == ["send successfully ... "]
    assert done.stderr[:20].decode() in stamps_between(before, after, zone), "the log line is in the zone's local time"
    for secret in secret_forms():
        assert secret not in done.stdout + done.stderr
    assert server.command_lines() == case["commands"]
    [delivery] = server.deliveries
    assert delivery.tls == case["tls"]
    message = parse_message(delivery.data)
    assert (str(message["Subject"]), message.get_content()) == ("Zeitzone", "Grüße\r\n")
    date = email.utils.parsedate_to_datetime(message["Date"])
    assert date.utcoffset() == zone.utcoffset(date.replace(tzinfo=None)), "the Date header is in the zone's time"


@pytest.mark.parametrize("layout", ["one file", "an include"])
@pytest.mark.parametrize("path", ["implicit TLS", "STARTTLS"])
def test_tls_configuration_still_applies(postwick, mail_server, tmp_path, layout, path):
    # TLS from the first byte loads the configuration before confining. On
    # port 25, where TLS may never start, a file read at the first handshake
    # must stay readable; one that includes a file where a confined run may
    # not read is loaded before.
    policy = "[system_default]\nCiphersuites = TLS_CHACHA20_POLY1305_SHA256\n"
    configuration = tmp_path / "openssl.cnf"
    head = "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system_default\n"
    if layout == "one file":
        configuration.write_text(head + policy)
    else:
        included = tmp_path / "private" / "policy.cnf"
        included.parent.mkdir()
        included.write_text(policy)
        configuration.write_text(head + f".include {included}\n")
    case = PATHS[path]
    server = mail_server(auth=True, **case["server"])
    postwick.configure(case["address"].format(port=server.port))
    env = postwick.env()
    env["OPENSSL_CONF"] = str(configuration)

    done = run([postwick.program, "-r", "ann@example.net", "-t", "policy"], env=env)

    assert (done.status, log_messages(done.stderr)) == (0, ["send successfully ... "]), done.stderr
    assert server.deliveries[0].tls_cipher == "TLS_CHACHA20_POLY1305_SHA256", "the configuration holds"
