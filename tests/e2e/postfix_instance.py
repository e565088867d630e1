"""A private Postfix instance: the real receiver of end-to-end runs and of the benchmark.

Never the system's service: configuration, queue, SASL database, log and the
delivered messages live in one fresh directory under /dev/shm, started with
`postfix -c DIR start-fg` (so the master stays our child) and stopped with
`postfix -c DIR stop`. It needs root (its daemons change to the postfix user)
and belongs in a private network namespace (`netns.enter_private_network()`),
where port 25 and every other port are free. Use:

    ca = trustme.CA()                      # the client trusts ca through SSL_CERT_FILE
    cert = write_server_certificate(ca, directory)
    with PostfixInstance(cert, listeners=[Listener("127.0.0.1", 25, "starttls"),
                                          Listener("127.0.0.1", 465, "wrapper")],
                         users={"sender@example.org": "secret"}, mechanisms="PLAIN LOGIN") as postfix:
        ...run the client...
        [delivery] = postfix.wait_delivered(1)   # sender, recipients, data: the message bytes
        postfix.log()                            # Postfix's log lines, for an assertion's message

Listener modes: "plain" (no STARTTLS offered), "starttls" (offered, not
required), "wrapper" (TLS from the first byte), "required" (only STARTTLS
offered, and required before AUTH and MAIL: smtpd_tls_security_level=encrypt).
`auth`: "required" (relaying only after AUTH), "relay" (no AUTH offered; mail
from 127.0.0.1 accepted), "offered" (AUTH offered, mail from loopback relayed
either way). `pipelining=False` takes PIPELINING out of the EHLO reply.
`deliver`: "capture" (one file per delivery, read back by `deliveries()`) or
"discard" (the benchmark's: nothing kept).

A delivery's `data` is the message as the client sent it after DATA: lines
ending in CR LF, dot-stuffing undone, and the Received: field Postfix prepends
removed; header rewriting is off, so Postfix changes nothing else. All the
recipients of one message arrive in one delivery, in Postfix's order (compare
them sorted); a null sender (MAIL FROM:<>) reads back as "MAILER-DAEMON".
"""

import dataclasses
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

POSTFIX = "/usr/sbin/postfix"
SASLPASSWD2 = "/usr/sbin/saslpasswd2"
HOSTNAME = "mx.postwick.test"
CAPTURE_USER = "nobody"
QUEUES = ("maildrop", "incoming", "active", "deferred", "hold")

# Run by the pipe transport as CAPTURE_USER: argv DIRECTORY QUEUE-ID SENDER
# RECIPIENT...; the message on standard input. The file appears whole or not at all.
_CAPTURE_SCRIPT = """\
import json, os, sys
directory, queue_id, sender, recipients = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
data = sys.stdin.buffer.read()
name = os.path.join(directory, f"{os.getpid()}-{queue_id}")
with open(name + ".tmp", "wb") as out:
    out.write(json.dumps({"sender": sender, "recipients": recipients}).encode() + b"\\n" + data)
os.rename(name + ".tmp", name + ".delivery")
"""

_MASTER_CF_SERVICES = """\
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
tlsmgr    unix - - n 1000? 1 tlsmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

_LISTENER_OPTIONS = {
    "plain": ["smtpd_tls_security_level=none"],
    "starttls": ["smtpd_tls_security_level=may"],
    "wrapper": ["smtpd_tls_wrappermode=yes"],
    "required": ["smtpd_tls_security_level=encrypt"],
}


@dataclasses.dataclass(frozen=True)
class Listener:
    host: str
    port: int
    mode: str  # "plain", "starttls", "wrapper" or "required"


@dataclasses.dataclass
class Delivery:
    sender: str
    recipients: list
    data: bytes  # the message as sent after DATA (see the module's docstring)
    raw: bytes  # what the pipe transport handed over: LF line ends, Postfix's Received: first


def available():
    """None when a private instance can run here, else why not."""
    if os.geteuid() != 0:
        return "a private Postfix needs root (its daemons change to the postfix user)"
    for program in (POSTFIX, SASLPASSWD2):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (packages postfix, sasl2-bin, libsasl2-modules)"
    return None


def require_private_instance():
    """Skips the calling tests where no private instance can run, and moves
    them into a private network namespace where one can."""
    # Imported here: the benchmark uses this module without pytest.
    import pytest

    import netns

    reason = available()
    if reason:
        pytest.skip(reason)
    netns.require_private_network()


def write_server_certificate(ca, directory, identities=("localhost", "127.0.0.1", "127.0.0.2", "::1")):
    """A trustme CA's server certificate for `identities`: one PEM file with
    the key and the chain, as PostfixInstance's `certificate` takes it."""
    path = os.path.join(directory, "postfix-server.pem")
    ca.issue_cert(*identities).private_key_and_cert_chain_pem.write_to_path(path)
    return path


def _strip_received(raw):
    """The message without the Received: field Postfix puts first, CR LF restored."""
    lines = raw.split(b"\n")
    if raw.endswith(b"\n"):
        lines.pop()
    if lines and lines[0].lower().startswith(b"received:"):
        lines.pop(0)
        while lines and lines[0][:1] in (b" ", b"\t"):
            lines.pop(0)
    return b"".join(line + b"\r\n" for line in lines)


class PostfixInstance:
    """See the module's docstring. `certificate` (and `key`, when apart) are
    PEM files; `users` maps a SASL login name to its password."""

    def __init__(self, certificate, *, key=None, listeners=(Listener("127.0.0.1", 25, "starttls"),),
                 users=None, mechanisms="PLAIN LOGIN", auth="required", pipelining=True, deliver="capture",
                 settings=None, ready_timeout=30.0):
        reason = available()
        if reason:
            raise RuntimeError(reason)
        if auth not in ("required", "relay", "offered"):
            raise ValueError(f"unknown auth mode {auth!r}")
        if deliver not in ("capture", "discard"):
            raise ValueError(f"unknown delivery {deliver!r}")
        for listener in listeners:
            if listener.mode not in _LISTENER_OPTIONS:
                raise ValueError(f"unknown listener mode {listener.mode!r}")
        self.listeners = tuple(listeners)
        self.root = tempfile.mkdtemp(prefix="postwick-postfix-", dir="/dev/shm")
        self.config = os.path.join(self.root, "etc")
        self.mail_directory = os.path.join(self.root, "mail")
        self.process = None
        self.pids = set()
        try:
            self._configure(certificate, key, dict(users or {}), mechanisms, auth, pipelining, deliver,
                            dict(settings or {}))
            self._start(ready_timeout)
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _configure(self, certificate, key, users, mechanisms, auth, pipelining, deliver, extra):
        root = self.root
        os.chmod(root, 0o755)
        for name in ("etc", "etc/sasl", "data", "queue", "mail"):
            os.mkdir(os.path.join(root, name))
        shutil.copy(certificate, os.path.join(self.config, "server.pem"))
        os.chmod(os.path.join(self.config, "server.pem"), 0o600)
        key_file = os.path.join(self.config, "server.pem")
        if key is not None:
            key_file = os.path.join(self.config, "server.key")
            shutil.copy(key, key_file)
            os.chmod(key_file, 0o600)
        sasl = os.path.join(self.config, "sasl")
        sasldb = os.path.join(sasl, "sasldb2")
        for login, password in users.items():
            # A login with an @ is user@realm to Cyrus SASL; one without gets
            # the local realm, set below to the host name.
            user, _, realm = login.rpartition("@") if "@" in login else (login, "", HOSTNAME)
            subprocess.run([SASLPASSWD2, "-p", "-c", "-f", sasldb, "-u", realm, user],
                           input=password.encode(), check=True, capture_output=True)
        if users:
            shutil.chown(sasldb, "root", "postfix")
            os.chmod(sasldb, 0o640)
        with open(os.path.join(sasl, "smtpd.conf"), "w") as out:
            out.write(f"pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: {mechanisms}\n"
                      f"sasldb_path: {sasldb}\n")
        shutil.chown(os.path.join(root, "data"), "postfix", "postfix")
        shutil.chown(self.mail_directory, CAPTURE_USER)
        transport = "capture:deliveries" if deliver == "capture" else "discard:"
        relay = {"required": "permit_sasl_authenticated, reject",
                 "relay": "permit_mynetworks, reject",
                 "offered": "permit_mynetworks, permit_sasl_authenticated, reject"}[auth]
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(root, "queue"),
            "data_directory": os.path.join(root, "data"),
            "meta_directory": "/etc/postfix",
            "maillog_file_prefixes": root,
            "maillog_file": os.path.join(root, "maillog"),
            "myhostname": HOSTNAME,
            "mydestination": "",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.1/32" if auth == "relay" else "127.0.0.0/8",
            "smtpd_relay_restrictions": relay,
            "smtpd_peername_lookup": "no",
            "default_transport": transport,
            "relay_transport": transport,
            "local_transport": transport,
            "capture_destination_recipient_limit": "1000",
            "alias_maps": "",
            "alias_database": "",
            "local_header_rewrite_clients": "",
            "remote_header_rewrite_domain": "",
            "message_size_limit": "0",
            "biff": "no",
            "smtpd_tls_cert_file": os.path.join(self.config, "server.pem"),
            "smtpd_tls_key_file": key_file,
            "smtpd_tls_security_level": "may",
            "smtpd_tls_auth_only": "no",
            "smtpd_sasl_auth_enable": "no" if auth == "relay" else "yes",
            "smtpd_sasl_type": "cyrus",
            "smtpd_sasl_path": "smtpd",
            "smtpd_sasl_local_domain": HOSTNAME,
            "cyrus_sasl_config_path": sasl,
        }
        if not pipelining:
            settings["smtpd_discard_ehlo_keywords"] = "pipelining"
        settings.update(extra)
        with open(os.path.join(self.config, "main.cf"), "w") as out:
            out.writelines(f"{name} = {value}\n" for name, value in settings.items())
        script = os.path.join(root, "capture.py")
        with open(script, "w") as out:
            out.write(_CAPTURE_SCRIPT)
        os.chmod(script, 0o644)
        with open(os.path.join(self.config, "master.cf"), "w") as out:
            for listener in self.listeners:
                options = " ".join(f"-o {option}" for option in _LISTENER_OPTIONS[listener.mode])
                out.write(f"{listener.host}:{listener.port} inet n - n - - smtpd {options}\n")
            out.write(_MASTER_CF_SERVICES)
            out.write(f"capture   unix - n n - - pipe user={CAPTURE_USER} argv=/usr/bin/python3 {script}"
                      f" {self.mail_directory} ${{queue_id}} ${{sender}} ${{recipient}}\n")

    def _start(self, timeout):
        # start-fg keeps the master process a child of ours, whatever happens;
        # it checks the configuration first (a full `postfix check` takes seconds).
        with open(os.path.join(self.root, "start.log"), "wb") as output:
            self.process = subprocess.Popen([POSTFIX, "-c", self.config, "start-fg"],
                                            stdout=output, stderr=subprocess.STDOUT)
        self.pids = {self.process.pid}
        deadline = time.monotonic() + timeout
        for listener in self.listeners:
            while True:
                if self.process.poll() is not None:
                    raise RuntimeError(f"postfix exited with status {self.process.returncode}\n{self.log()}")
                try:
                    with socket.create_connection((listener.host, listener.port), timeout=1):
                        break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"postfix does not listen on {listener.host}:{listener.port}\n"
                                           f"{self.log()}") from None
                    time.sleep(0.02)

    def log(self):
        """Postfix's log lines so far (for the message of a failed assertion)."""
        text = ""
        for name in ("start.log", "maillog"):
            try:
                with open(os.path.join(self.root, name), errors="replace") as log:
                    text += log.read()
            except OSError:
                pass
        return text

    def queued(self):
        """How many messages are still in the queue, not yet delivered."""
        count = 0
        for queue in QUEUES:
            for _, _, files in os.walk(os.path.join(self.root, "queue", queue)):
                count += len(files)
        return count

    def deliveries(self):
        """Every delivery so far, in the order they were made."""
        found = []
        for name in os.listdir(self.mail_directory):
            if name.endswith(".delivery"):
                path = os.path.join(self.mail_directory, name)
                found.append((os.stat(path).st_mtime_ns, path))
        result = []
        for _, path in sorted(found):
            with open(path, "rb") as file:
                envelope, raw = file.read().split(b"\n", 1)
            fields = json.loads(envelope)
            result.append(Delivery(fields["sender"], fields["recipients"], _strip_received(raw), raw))
        return result

    def wait_delivered(self, count=None, timeout=30.0):
        """The deliveries once the queue is empty (and, with `count`, at least
        that many were made); raises AssertionError with the log on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if self.queued() == 0:
                made = self.deliveries()
                if count is None or len(made) >= count:
                    return made
            if time.monotonic() > deadline:
                raise AssertionError(f"Postfix delivered {len(self.deliveries())} of {count} messages"
                                     f" in {timeout} s, {self.queued()} still queued\n{self.log()}")
            time.sleep(0.02)

    def running_processes(self):
        """Processes of this instance still running: the master passes its
        configuration directory to every daemon it starts in MAIL_CONFIG."""
        marker = f"MAIL_CONFIG={self.config}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as environ:
                        if marker in environ.read().split(b"\0"):
                            pids.append(int(entry))
                except OSError:
                    pass
        return pids

    def stop(self):
        """Stops the instance, makes sure none of its processes is left and removes its directory."""
        if self.process is not None:
            subprocess.run([POSTFIX, "-c", self.config, "stop"], capture_output=True)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
            # Daemons that outlive the master (a delivery agent finishing, an
            # smtpd at its idle timeout) are killed; a killed process stays
            # visible until it has exited, so wait for that too.
            deadline = time.monotonic() + 10
            while (left := self.running_processes()) and time.monotonic() < deadline:
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.02)
        shutil.rmtree(self.root, ignore_errors=True)
