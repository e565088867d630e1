"""Confinement changes no outcome: each setup runs with the shipped build and
with the same tree built without confinement, and both must end alike, in
exit status, standard output, standard error (the time stamp masked, its
zone kept) and the message the server received (its Date masked but for the
zone). Each case also shows the unconfined run delivering, so that none
passes by both failing.

The setups: the layouts of trusted roots that systems use (Debian's, Arch's,
Fedora's and openSUSE's conventions, a root linked in by hand, a .crt that is
itself a link, an SSL_CERT_DIR of two hops or of two directories, an
SSL_CERT_FILE through links, an SSL_CERT_DIR whose entries lead into more
directories than the descriptor limit, the two-hop layout under a limit of
five descriptors); name service set-ups (/etc/hosts and
resolv.conf as links into other directories, a name from DNS, myhostname, a
module that reads its own file at each lookup, a hosts line after 64 KiB of
nsswitch.conf, a port given by name); time zones; TLS configurations with
includes, one after the first MiB, and one that names roots of its own
(VerifyCAFile, VerifyCAPath). The system's files are replaced only in a
private mount namespace (overlays on tmpfs, so nothing real is written),
which needs root; port 25 and 53 are ours in a private network namespace."""

import dataclasses
import datetime
import errno
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

pytest.register_assert_rewrite("delivery_support")

import netns
from conftest import build_option, run
from delivery_support import SENDER, PASSWORD, parse_message
from smtp_server import OAUTH_MECHANISMS, MailServer

pytest_plugins = ["delivery_support"]

UNCONFINED_BIN = os.environ.get("POSTWICK_UNCONFINED_BIN", "")
NSS_MODULE = os.environ.get("POSTWICK_TEST_NSS_MODULE", "")
STAMP = re.compile(rb"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ", re.MULTILINE)
DATE_HEADER = re.compile(rb"^Date: [^\r\n]*? ([+-]\d{4})\r$", re.MULTILINE)
MESSAGE_ID = re.compile(rb"^Message-Id: <[^@>\r\n]*@", re.MULTILINE)  # random before the @, the host after
TEST_NAME = "mail.postwick.test"
# Directories that a layout may change, each under an overlay of its own.
OVERLAID = ("/etc", "/opt", "/usr/local/share", "/var/lib")


@pytest.fixture(autouse=True, scope="module")
def private_network():
    netns.require_private_network()


@pytest.fixture
def builds():
    if not UNCONFINED_BIN:
        pytest.skip("POSTWICK_UNCONFINED_BIN is not set (run through ctest)")
    return {"confined": os.environ["POSTWICK_BIN"], "unconfined": UNCONFINED_BIN}


def subject_hash(path):
    return subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(path)],
                          capture_output=True, text=True, check=True).stdout.strip()


def system_roots(count):
    """A few of the system's own roots, to make a store of several."""
    roots = sorted(Path("/usr/share/ca-certificates/mozilla").glob("*.crt"))[:count]
    return [str(p) for p in roots]


# --- The setups -----------------------------------------------------------
#
# Each is a shell script run as root in a private mount namespace over
# overlays of OVERLAID, with $CA the test's CA (PEM), $HASH its subject hash,
# $ROOTS a few of the system's roots, $WORK a private directory of the test
# (world-readable, outside every overlay), $PORT the server's port; and/or
# environment variables for the run ("{work}", "{ca}" and "{port}" filled in).

DEBIAN_OWN_ROOT = """
cp "$CA" /usr/local/share/ca-certificates/postwick-test.crt
ln -s /usr/local/share/ca-certificates/postwick-test.crt /etc/ssl/certs/postwick-test.pem
ln -s postwick-test.pem /etc/ssl/certs/$HASH.0
"""

# /etc/ssl/certs/* -> ../../ca-certificates/extracted/cadir/*, the bundle
# -> /etc/ca-certificates/extracted/tls-ca-bundle.pem.
ARCH = """
rm -rf /etc/ssl/certs && mkdir -p /etc/ssl/certs /etc/ca-certificates/extracted/cadir
cp "$CA" /etc/ca-certificates/extracted/cadir/postwick-test.pem
for root in $ROOTS; do cp "$root" /etc/ca-certificates/extracted/cadir/$(basename "$root" .crt).pem; done
openssl rehash /etc/ca-certificates/extracted/cadir
for entry in /etc/ca-certificates/extracted/cadir/*; do
  ln -s ../../ca-certificates/extracted/cadir/$(basename "$entry") /etc/ssl/certs/
done
cat /etc/ca-certificates/extracted/cadir/*.pem > /etc/ca-certificates/extracted/tls-ca-bundle.pem
ln -s /etc/ca-certificates/extracted/tls-ca-bundle.pem /etc/ssl/certs/ca-certificates.crt
"""

# No hashed names at all: the roots come from the bundle, three links away
# (/usr/lib/ssl/cert.pem -> /etc/ssl/certs/ca-certificates.crt -> ...).
ARCH_BUNDLE_ONLY = ARCH + "rm /etc/ssl/certs/*.[0-9]\n"

# /etc/ssl/certs -> ../pki/tls/certs, whose bundle links into ca-trust.
FEDORA = """
rm -rf /etc/ssl/certs && mkdir -p /etc/pki/tls/certs /etc/pki/ca-trust/extracted/pem
ln -s ../pki/tls/certs /etc/ssl/certs
cat "$CA" $ROOTS > /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem
ln -s /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem /etc/pki/tls/certs/ca-bundle.crt
ln -s ca-bundle.crt /etc/pki/tls/certs/ca-certificates.crt
"""

# /etc/ssl/certs -> /var/lib/ca-certificates/pem, files there and their
# hashed names beside them.
OPENSUSE = """
rm -rf /etc/ssl/certs && mkdir -p /var/lib/ca-certificates/pem
cp "$CA" /var/lib/ca-certificates/pem/postwick-test.pem
for root in $ROOTS; do cp "$root" /var/lib/ca-certificates/pem/$(basename "$root" .crt).pem; done
openssl rehash /var/lib/ca-certificates/pem
ln -s /var/lib/ca-certificates/pem /etc/ssl/certs
"""

LINKED_BY_HAND = """
mkdir -p /opt/corp && cp "$CA" /opt/corp/ca.pem
ln -s /opt/corp/ca.pem /etc/ssl/certs/corp.pem
ln -s corp.pem /etc/ssl/certs/$HASH.0
"""

LOCAL_CRT_A_LINK = """
mkdir -p /opt/corp && cp "$CA" /opt/corp/ca.pem
ln -s /opt/corp/ca.pem /usr/local/share/ca-certificates/corp.crt
ln -s /usr/local/share/ca-certificates/corp.crt /etc/ssl/certs/corp.pem
ln -s corp.pem /etc/ssl/certs/$HASH.0
"""


def two_hop_directory(work, ca, prefix=""):
    """PREFIXhashes/HASH.0 -> ../PREFIXlinks/ca.pem -> ../PREFIXstore/ca.pem,
    a copy of `ca`, under `work`."""
    for part in ("store", "links", "hashes"):
        (work / f"{prefix}{part}").mkdir()
    shutil.copy(ca, work / f"{prefix}store" / "ca.pem")
    (work / f"{prefix}links" / "ca.pem").symlink_to(f"../{prefix}store/ca.pem")
    (work / f"{prefix}hashes" / f"{subject_hash(ca)}.0").symlink_to(f"../{prefix}links/ca.pem")


def user_trust(work, ca):
    """Layouts of the user's own, under `work`: no root needed."""
    two_hop_directory(work, ca)
    (work / "empty").mkdir()
    (work / "bundle-link").symlink_to(work / "links" / "ca.pem")


def many_directories(work, ca, count=1100):
    """SSL_CERT_DIR entries of one hash, each a link into a directory of its
    own: more directories than RLIMIT_NOFILE's usual 1024 descriptors."""
    (work / "many").mkdir()
    hashed = subject_hash(ca)
    for i in range(count):
        directory = work / f"d{i:04d}"
        directory.mkdir()
        shutil.copy(ca, directory / "ca.pem")
        (work / "many" / f"{hashed}.{i}").symlink_to(f"../d{i:04d}/ca.pem")


@dataclasses.dataclass
class Setup:
    script: str = ""          # run as root in the private mount namespace
    env: dict = dataclasses.field(default_factory=dict)
    host: str = "localhost"   # the server's name in SMTP_SERVER
    port: str = "{port}"
    system_trust: bool = False  # the system's roots, no SSL_CERT_FILE
    needs: str = ""           # what must exist, else the case is skipped
    paths: tuple = ("implicit TLS", "STARTTLS")
    key_command: bool = False  # the key from MAIL_KEY_COMMAND in place of MAIL_KEY
    nofile: int = 0           # RLIMIT_NOFILE for the run, soft and hard; 0: as it is
    prepare: object = None    # prepare(work, ca): more of the user's layout


NSSWITCH_MODULE = "hosts: files postwicktest\nservices: files\n"

SETUPS = {
    # Trust layouts.
    "Debian, the administrator's own root": Setup(DEBIAN_OWN_ROOT, system_trust=True),
    "Arch": Setup(ARCH, system_trust=True),
    "Arch, the bundle alone": Setup(ARCH_BUNDLE_ONLY, system_trust=True),
    "Fedora's bundle": Setup(FEDORA, system_trust=True),
    "openSUSE": Setup(OPENSUSE, system_trust=True),
    "a root linked in by hand from /opt": Setup(LINKED_BY_HAND, system_trust=True),
    "a .crt of /usr/local/share/ca-certificates that is a link": Setup(LOCAL_CRT_A_LINK, system_trust=True),
    "SSL_CERT_DIR of two hops": Setup(env={"SSL_CERT_DIR": "{work}/hashes"}, system_trust=True),
    "SSL_CERT_DIR of two directories": Setup(env={"SSL_CERT_DIR": "{work}/empty:{work}/hashes"},
                                             system_trust=True),
    "SSL_CERT_DIR naming the system's directory": Setup(DEBIAN_OWN_ROOT, env={"SSL_CERT_DIR": "/etc/ssl/certs"},
                                                        system_trust=True),
    "run as root, a root of another owner's with mode 0600": Setup(
        'mkdir -p /opt/private && install -m 600 -o 65534 -g 65534 "$CA" /opt/private/ca.pem\n',
        env={"SSL_CERT_FILE": "/opt/private/ca.pem"}),
    "SSL_CERT_FILE through two links": Setup(env={"SSL_CERT_FILE": "{work}/bundle-link"}, system_trust=True),
    "SSL_CERT_DIR leading into 1,100 directories, RLIMIT_NOFILE 1024": Setup(
        env={"SSL_CERT_DIR": "{work}/many"}, system_trust=True, nofile=1024, prepare=many_directories),
    "SSL_CERT_DIR of two hops, RLIMIT_NOFILE 5": Setup(env={"SSL_CERT_DIR": "{work}/hashes"}, system_trust=True,
                                                      nofile=5),
    # Name service.
    "/etc/hosts a link into another directory": Setup(
        f'printf "127.0.0.1 localhost\\n127.0.0.1 {TEST_NAME}\\n" > "$WORK/hosts"\n'
        'rm /etc/hosts && ln -s "$WORK/hosts" /etc/hosts\n', host=TEST_NAME),
    "resolv.conf a link, the name from DNS": Setup(
        'printf "nameserver 127.0.0.1\\noptions attempts:1 timeout:2\\n" > "$WORK/resolv.conf"\n'
        'rm -f /etc/resolv.conf && ln -s "$WORK/resolv.conf" /etc/resolv.conf\n'
        'printf "hosts: files dns\\n" > /etc/nsswitch.conf\n', host="dns.postwick.test"),
    "myhostname": Setup('printf "hosts: myhostname\\n" > /etc/nsswitch.conf\n', host="mx.localhost",
                        needs="libnss_myhostname.so.2"),
    "a module that reads its own file at each lookup": Setup(
        f'printf "{NSSWITCH_MODULE}" > /etc/nsswitch.conf\n',
        env={"POSTWICK_TEST_NSS_HOSTS": "{work}/module-hosts"}, host="nss.postwick.test", needs="module"),
    "a hosts line after 64 KiB of nsswitch.conf": Setup(
        'for i in $(seq 1100); do echo "# a line of some sixty bytes, to push the hosts line further"; done'
        ' > /etc/nsswitch.conf\n'
        f'printf "{NSSWITCH_MODULE}" >> /etc/nsswitch.conf\n',
        env={"POSTWICK_TEST_NSS_HOSTS": "{work}/module-hosts"}, host="nss.postwick.test", needs="module"),
    "a port given by name": Setup('printf "postwick-test $PORT/tcp\\n" > /etc/services\n'
                                  'printf "hosts: files\\nservices: files\\n" > /etc/nsswitch.conf\n',
                                  port="postwick-test", paths=("implicit TLS",)),
    # Time zones.
    "TZ a zone name": Setup(env={"TZ": "America/New_York"}),
    "TZ with a colon": Setup(env={"TZ": ":Asia/Tokyo"}),
    "TZ a file's path": Setup(env={"TZ": "/usr/share/zoneinfo/Europe/Berlin"}),
    "TZ a rule": Setup(env={"TZ": "EST5EDT,M3.2.0,M11.1.0"}),
    "/etc/localtime two links away": Setup(
        'ln -sfn /usr/share/zoneinfo/Asia/Kolkata "$WORK/zone"\n'
        'rm -f /etc/localtime && ln -s "$WORK/zone" /etc/localtime\n', env={"TZ": None}),
    # TLS configurations.
    "an included policy": Setup(env={"OPENSSL_CONF": "{work}/included.cnf"}),
    "an included directory": Setup(env={"OPENSSL_CONF": "{work}/directory.cnf"}),
    "an include after the first MiB": Setup(env={"OPENSSL_CONF": "{work}/late.cnf"}),
    "a configuration through a link": Setup(env={"OPENSSL_CONF": "{work}/linked.cnf"}),
    # OpenSSL applies no command that reads a file from the system's
    # configuration: both builds pass over these, and trust SSL_CERT_FILE.
    "a configuration naming VerifyCAFile, ChainCAFile and VerifyCAPath": Setup(
        env={"OPENSSL_CONF": "{work}/verify.cnf"}),
    # The configuration's keys for providers.
    "the key from MAIL_KEY_COMMAND": Setup(key_command=True),
    "the paths that SMTP_TLS and MAIL_AUTH = none choose": Setup(
        paths=("STARTTLS on another port", "implicit TLS on port 25", "port 25 in plain, no AUTH")),
    "an OAuth 2.0 token from MAIL_KEY_COMMAND": Setup(key_command=True, paths=("implicit TLS, a token",
                                                                               "STARTTLS, a token")),
}

PATHS = {
    "implicit TLS": dict(tls="implicit", port=0, stdout_tail=b"SSL mode\n"),
    "STARTTLS": dict(tls="starttls", port=25, stdout_tail=b""),
    "STARTTLS on another port": dict(tls="starttls", port=0, stdout_tail=b"", keys="SMTP_TLS = starttls\n"),
    "implicit TLS on port 25": dict(tls="implicit", port=25, stdout_tail=b"SSL mode\n", keys="SMTP_TLS = implicit\n"),
    "port 25 in plain, no AUTH": dict(tls="none", port=25, stdout_tail=b"", keys="MAIL_AUTH = none\n", auth=False),
    # XOAUTH2 where the port changes from run to run: OAUTHBEARER names it.
    "implicit TLS, a token": dict(tls="implicit", port=0, stdout_tail=b"SSL mode\n", keys="MAIL_AUTH = oauth2\n",
                                  oauth=("XOAUTH2",)),
    "STARTTLS, a token": dict(tls="starttls", port=25, stdout_tail=b"", keys="MAIL_AUTH = oauth2\n",
                              oauth=OAUTH_MECHANISMS),
}

POLICY = "[system_default]\nCiphersuites = TLS_CHACHA20_POLY1305_SHA256\nCipherString = ECDHE+CHACHA20\n"
CONF_HEAD = "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system_default\n"


def tls_configurations(work, ca):
    (work / "private").mkdir()
    (work / "private" / "policy.cnf").write_text(POLICY)
    (work / "included.cnf").write_text(CONF_HEAD + f".include {work}/private/policy.cnf\n")
    (work / "conf.d").mkdir()
    (work / "conf.d" / "policy.cnf").write_text(POLICY)
    (work / "directory.cnf").write_text(CONF_HEAD + f".include {work}/conf.d/\n")
    padding = "".join(f"# {i:06d} " + "x" * 52 + "\n" for i in range(18000))  # more than a MiB
    (work / "late.cnf").write_text(CONF_HEAD + padding + f".include {work}/private/policy.cnf\n")
    (work / "store-conf").mkdir()
    (work / "store-conf" / "openssl.cnf").write_text(CONF_HEAD + POLICY)
    (work / "linked.cnf").symlink_to(work / "store-conf" / "openssl.cnf")
    # Roots of the configuration's own, in places nothing else makes
    # readable: a file of no certificate, which would fail every chain, and a
    # hashed directory of two hops.
    (work / "verify-ca").mkdir()
    (work / "verify-ca" / "words.pem").write_text("no certificate here\n")
    two_hop_directory(work, ca, prefix="verify-")
    (work / "verify.cnf").write_text(CONF_HEAD + POLICY + f"VerifyCAFile = {work}/verify-ca/words.pem\n"
                                     f"ChainCAFile = {work}/verify-ca/words.pem\n"
                                     f"VerifyCAPath = {work}/verify-hashes\n")


class DnsServer:
    """Answers A queries for one name with 127.0.0.1, everything else with no
    data, on 127.0.0.1:53 over UDP (the private network's port)."""

    def __init__(self, name):
        self._name = name.encode()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", 53))
        self._socket.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, peer = self._socket.recvfrom(512)
            except TimeoutError:
                continue
            labels, at = [], 12
            while at < len(query) and query[at] != 0:
                labels.append(query[at + 1:at + 1 + query[at]])
                at += 1 + query[at]
            question = query[12:at + 5]
            qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
            answers = b""
            if b".".join(labels).lower() == self._name and qtype == 1:
                answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            known = b".".join(labels).lower() == self._name
            flags = 0x8180 if known else 0x8183  # NXDOMAIN for other names
            header = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if answers else 0, 0, 0)
            self._socket.sendto(header + question + answers, peer)

    def close(self):
        # The port is free again only once no thread waits on the socket.
        self._stop.set()
        self._thread.join()
        self._socket.close()


PRIVATE_LAYOUT = r"""
set -e
program_path=$PATH
PATH=/usr/sbin:/usr/bin:/sbin:/bin
scratch=$1 CA=$2 HASH=$3 ROOTS=$4 WORK=$5 PORT=$6 layout=$7
shift 7
mount -t tmpfs postwick-layout "$scratch"
for d in /etc /opt /usr/local/share /var/lib; do
  [ -d "$d" ] || continue
  n=$(echo "$d" | tr / _)
  mkdir "$scratch/u$n" "$scratch/w$n"
  mount -t overlay postwick-layout -o "lowerdir=$d,upperdir=$scratch/u$n,workdir=$scratch/w$n" "$d"
done
eval "$layout"
PATH=$program_path
exec "$@"
"""


def root_of_the_machine():
    """Root, and not only inside the user namespace that the private network
    may have needed: the system's files are root's on the host."""
    try:
        with open("/proc/self/uid_map") as uid_map:
            inside, outside = uid_map.read().split()[:2]
    except (OSError, ValueError):
        return False
    return os.geteuid() == 0 and (inside, outside) == ("0", "0")


def layout_prefix(setup, work, ca, port):
    if not setup.script:
        return ()
    if not root_of_the_machine():
        pytest.skip("needs root to give the run its own system files (unshare -m, overlays)")
    unshare = shutil.which("unshare")
    if unshare is None or shutil.which("openssl") is None:
        pytest.skip("needs unshare(1) and openssl(1)")
    scratch = work / f"mnt-{port}-{time.monotonic_ns()}"
    scratch.mkdir()
    return [unshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c", PRIVATE_LAYOUT, "sh",
            str(scratch), str(ca), subject_hash(ca), " ".join(system_roots(9)), str(work), str(port),
            setup.script]


def observed(done, server, before):
    """What a run shows: everything compared between the two builds."""
    stamps = STAMP.findall(done.stderr)
    offsets = set()
    for stamp in stamps:
        local = datetime.datetime.strptime(stamp.decode(), "%Y/%m/%d %H:%M:%S")
        utc = datetime.datetime.fromtimestamp(before, datetime.timezone.utc).replace(tzinfo=None)
        offsets.add(round((local - utc).total_seconds() / 900) * 15)  # the zone's offset, in minutes
    messages = [MESSAGE_ID.sub(b"Message-Id: <(masked)@", DATE_HEADER.sub(rb"Date: (masked) \1", d.data))
                for d in server.deliveries]
    return dict(status=done.status, stdout=done.stdout, stderr=STAMP.sub(b"(stamp) ", done.stderr),
                stamp_offsets=offsets, commands=server.command_lines(), messages=messages,
                tls=[(d.tls, d.tls_cipher) for d in server.deliveries])


def start_server(**options):
    """A server for one run; port 25 again once the last run's has let go of it."""
    options.setdefault("auth", True)
    for attempt in range(50):
        try:
            return MailServer(credentials=(SENDER, PASSWORD), **options).start()
        except OSError as error:
            if error.errno != errno.EADDRINUSE or attempt == 49:
                raise
            time.sleep(0.1)


def check_needs(setup):
    if setup.nofile and setup.nofile < 16 and build_option("POSTWICK_SANITIZE") == "ON":
        # The sanitizers' runtime checks that memory is readable through a
        # pipe of its own, whose two descriptors such a limit leaves none of.
        pytest.skip("the sanitizers' runtime needs more descriptors")
    if setup.needs == "module" and not NSS_MODULE:
        pytest.skip("POSTWICK_TEST_NSS_MODULE is not set (run through ctest)")
    if setup.needs.endswith(".so.2"):
        if not any(Path(d, setup.needs).exists() for d in ("/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
                                                             "/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/lib")):
            pytest.skip(f"{setup.needs} is not installed")
    if setup.system_trust and setup.script and not system_roots(1) and "$ROOTS" in setup.script:
        pytest.skip("no system roots to build a store of")


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("label", SETUPS)
def test_the_confined_run_ends_as_the_unconfined_one(builds, install, ca, ca_bundle, scratch_dir, label, path):
    setup, how = SETUPS[label], PATHS[path]
    if path not in setup.paths:
        pytest.skip(f"{path} does not apply")
    check_needs(setup)
    work = scratch_dir()
    user_trust(work, ca_bundle)
    if setup.prepare:
        setup.prepare(work, ca_bundle)
    tls_configurations(work, ca_bundle)
    (work / "key").write_text(PASSWORD + "\n")
    (work / "module-hosts").write_text("127.0.0.1 nss.postwick.test\n")
    dns = DnsServer("dns.postwick.test") if "DNS" in label else None
    try:
        results = {}
        for name, binary in builds.items():
            context = ca.server_context("localhost", "127.0.0.1", "::1", setup.host)
            server = start_server(tls=how["tls"], port=how["port"], context=context, auth=how.get("auth", True),
                                  oauth=how.get("oauth", ()))
            port = setup.port.format(port=server.port)
            key = f"MAIL_KEY_COMMAND = cat {work}/key\n" if setup.key_command else f"MAIL_KEY = {PASSWORD}\n"
            program = install(f"[global]\nSEND_MAIL = {SENDER}\n{key}"
                              f"SMTP_SERVER = {setup.host}:{port}\n{how.get('keys', '')}")
            link = program.parent / "postwick"
            link.unlink()
            link.symlink_to(binary)
            env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT") and k != "OPENSSL_CONF"}
            env.setdefault("TZ", "UTC")
            if not setup.system_trust:
                env["SSL_CERT_FILE"] = str(ca_bundle)
            if NSS_MODULE:
                env["LD_LIBRARY_PATH"] = str(Path(NSS_MODULE).parent)
            for key, value in setup.env.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value.format(work=work, ca=ca_bundle, port=server.port)
            try:
                prefix = layout_prefix(setup, work, ca_bundle, server.port)
                if setup.nofile:
                    prefix = ["prlimit", f"--nofile={setup.nofile}", "--", *prefix]
                before = time.time()
                done = run([program, "-r", "ann@example.net", "-s", "Grüße", "-t", "Zeit für Post"], env=env,
                           prefix=prefix)
                results[name] = observed(done, server, before)
            finally:
                server.stop()
    finally:
        if dns:
            dns.close()

    unconfined = results["unconfined"]
    assert (unconfined["status"], unconfined["stdout"]) == (0, b"TO = [ann@example.net]\n" + how["stdout_tail"]), \
        unconfined["stderr"]
    assert unconfined["stderr"] == b"(stamp) send successfully ... \n"
    assert len(unconfined["messages"]) == 1
    assert results["confined"] == unconfined
    message = parse_message(unconfined["messages"][0])
    assert (str(message["Subject"]), message.get_content()) == ("Grüße", "Zeit für Post\r\n")
    if "policy" in label or "include" in label or "configuration" in label:
        assert unconfined["tls"] == [(True, "TLS_CHACHA20_POLY1305_SHA256")], "the configuration holds"
