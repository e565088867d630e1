"""Side-by-side timing of postwick and curl on three receivers (and, with
--rtt-ms, of postwick, curl and msmtp through a delayed link: bench/latency.py).

Run by bench/run inside a private network namespace (so port 25 is ours);
see bench/README.md. The receivers take turns, each with the ports to itself:

  sink     bench/tools/smtp_sink, which terminates TLS in-process;
  stunnel  stunnel4 terminating TLS in front of a plain smtp_sink;
  postfix  a private Postfix instance (postfix -c DIR) that discards the mail.

On each receiver, for a small message and a large attachment, every tool runs
once per round, in a shuffled order, so that the tools share the machine's
ups and downs; the report gives the median and the range of the rounds and
the median peak RSS. Nothing here passes or fails: the figures are reported,
never asserted."""

import argparse
import collections
import email.policy
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from postfix_instance import Listener, PostfixInstance  # noqa: E402  (the tests' own module)
from latency import (FEWEST, DelayLink, DelayProxy, in_own_mount_namespace, link_address, link_server,  # noqa: E402
                     link_unavailable, private_localhost, private_system_trust_store, summarize)

MIB = 1 << 20
RSS_LIMIT = 16 * MIB  # peak RSS target for the attachment, whatever its size
BIG_RATIO = 0.9  # postwick / curl for the attachment, on every receiver and transport
FLOOR_RATIO = 1.5  # postwick / the base64 floor for the attachment, plain to the sink
SENDER = "bench@localhost"
RECIPIENT = "sink@localhost"
PASSWORD = "bench-secret"
SUBJECT = "Benchmark"
TEXT = "A small text message for the benchmark.\nSecond line.\n"
BIG_TEXT = "The attachment is 100 MiB of random bytes.\n"

# Transports: postwick's SMTP_SERVER and curl's URL and options. postwick
# speaks plain SMTP (with STARTTLS when offered) on port 25 and TLS from the
# first byte on any other port.
PLAIN = ("plain", "127.0.0.1:25", "smtp://127.0.0.1:25", [])
STARTTLS = ("STARTTLS", "127.0.0.2:25", "smtp://127.0.0.2:25", ["--ssl-reqd"])
IMPLICIT_TLS = ("implicit TLS", "127.0.0.1:465", "smtps://127.0.0.1:465", [])
RECEIVERS = ("sink", "stunnel", "postfix")


def sh(*command, **options):
    return subprocess.run(list(command), check=True, capture_output=True, **options)


def make_certificates(work):
    """A private CA and a server certificate for localhost, the loopback
    addresses the receivers listen on and the addresses the latency mode's
    clients reach Postfix at through the link."""
    def openssl(*args):
        sh("openssl", *args, cwd=work)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=postwick bench CA",
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(work, "server.ext"), "w") as ext:
        linked = "".join(f",IP:{link_address(host)}" for host in LATENCY_LINK_HOSTS)
        ext.write(f"subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1{linked}\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return os.path.join(work, "ca.pem")


def make_trust_stores(work, ca):
    """The system's roots plus the private CA, once as one bundle file and
    once as a hashed directory, to compare how TLS set-up loads them."""
    system_bundle = "/etc/ssl/certs/ca-certificates.crt"
    bundle = os.path.join(work, "bundle.pem")
    with open(bundle, "wb") as out:
        if os.path.exists(system_bundle):
            with open(system_bundle, "rb") as roots:
                shutil.copyfileobj(roots, out)
        with open(ca, "rb") as private:
            shutil.copyfileobj(private, out)
    hashed = os.path.join(work, "hashed")
    os.mkdir(hashed)
    for name in os.listdir("/etc/ssl/certs"):
        if name.endswith(".pem"):
            os.symlink(os.path.join("/etc/ssl/certs", name), os.path.join(hashed, name))
    shutil.copy(ca, os.path.join(hashed, "postwick-bench-ca.pem"))
    sh("openssl", "rehash", hashed)
    roots = sum(1 for name in os.listdir(hashed) if name.endswith(".pem"))
    return bundle, hashed, roots


def make_message(path, text, attachment=None, recipients=(RECIPIENT,)):
    """The message postwick composes, built independently: a quoted-printable
    text part, and with an attachment multipart/mixed with base64 lines."""
    message = EmailMessage(policy=email.policy.SMTP)
    message["From"] = SENDER
    message["To"] = ", ".join(recipients)
    message["Subject"] = SUBJECT
    message["Date"] = "Mon, 21 Dec 2026 09:00:00 +0000"
    message["Message-Id"] = "<1.2.3@localhost>"
    message.set_content(text, cte="quoted-printable")
    if attachment is not None:
        with open(attachment, "rb") as content:
            message.add_attachment(content.read(), maintype="application", subtype="octet-stream",
                                   filename=os.path.basename(attachment))
    with open(path, "wb") as out:
        out.write(message.as_bytes())


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_times(roots):
    """CPU seconds so far of every process descended from the pids in `roots`
    (threads included), by pid: what a receiver's processes have spent."""
    parents, times = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        parents[int(entry)] = int(fields[1])
        times[int(entry)] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    descended = {}
    for pid in times:
        ancestor = pid
        while ancestor > 1 and ancestor not in roots:
            ancestor = parents.get(ancestor, 0)
        if ancestor in roots:
            descended[pid] = times[pid]
    return descended


def busiest_process(before, after):
    """CPU seconds of the process of a receiver that spent the most between
    two readings of process_times: one process working without a pause is
    the receiver's limit, whoever the client is."""
    return max((spent - before.get(pid, 0.0) for pid, spent in after.items()), default=0.0)


def wait_for_port(host, port, process, what, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise SystemExit(f"{what} exited with status {process.returncode}")
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} does not listen on {host}:{port}")


class Sink:
    def __init__(self, binary, port, options, work):
        self.process = subprocess.Popen([binary, *options, str(port)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=work)
        self.pids = {self.process.pid}
        if self.process.stdout.readline() != b"ready\n":
            raise SystemExit("the sink did not start: " + self.process.stderr.read().decode())

    def stop(self):
        self.process.kill()
        self.process.wait()


class SinkReceiver:
    """smtp_sink on port 25 (plain) and 465 (TLS in-process)."""
    transports = (PLAIN, IMPLICIT_TLS)

    def __init__(self, args, work):
        cert = [os.path.join(work, "server.pem"), os.path.join(work, "server.key")]
        self.sinks = [Sink(args.sink, 25, [], work), Sink(args.sink, 465, ["--implicit-tls", *cert], work)]
        self.pids = {pid for sink in self.sinks for pid in sink.pids}

    def stop(self):
        for sink in self.sinks:
            sink.stop()


class StunnelReceiver:
    """stunnel4 on port 465, TLS terminated there, plain on to smtp_sink on 2525."""
    transports = (IMPLICIT_TLS,)

    def __init__(self, args, work):
        self.sink = Sink(args.sink, 2525, [], work)
        config = os.path.join(work, "stunnel.conf")
        with open(config, "w") as out:
            out.write(f"foreground = yes\npid =\noutput = {work}/stunnel.log\n"
                      f"[smtps]\naccept = 127.0.0.1:465\nconnect = 127.0.0.1:2525\n"
                      f"cert = {work}/server.pem\nkey = {work}/server.key\n")
        self.process = subprocess.Popen(["stunnel4", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for_port("127.0.0.1", 465, self.process, "stunnel4")
        self.pids = {self.process.pid, *self.sink.pids}

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.sink.stop()


class PostfixReceiver:
    """A private Postfix instance (tests/e2e/postfix_instance.py, shared with
    the end-to-end tests), never the system's: its own configuration directory,
    queue (on tmpfs, so that its fsync costs no disk) and SASL database.
    127.0.0.1:25 is plain, 127.0.0.2:25 offers STARTTLS, 465 is TLS wrapper
    mode; AUTH PLAIN (or the mechanisms of --postfix-mechanisms) through Cyrus
    SASL's sasldb; every message goes to the discard transport."""
    transports = (PLAIN, STARTTLS, IMPLICIT_TLS)

    def __init__(self, args, work):
        try:
            self.instance = PostfixInstance(
                os.path.join(work, "server.pem"), key=os.path.join(work, "server.key"),
                listeners=[Listener("127.0.0.1", 25, "plain"), Listener("127.0.0.2", 25, "starttls"),
                           Listener("127.0.0.1", 465, "wrapper")],
                users={SENDER: PASSWORD}, mechanisms=args.postfix_mechanisms, auth="offered", deliver="discard")
        except RuntimeError as error:
            raise SystemExit(str(error))
        self.pids = self.instance.pids

    def log(self):
        return self.instance.log()

    def stop(self):
        self.instance.stop()


RECEIVER_CLASSES = {"sink": SinkReceiver, "stunnel": StunnelReceiver, "postfix": PostfixReceiver}


class Tool:
    """One command to time: a name, its argv, extra environment, variables
    taken out of it, and a file for its standard input."""

    def __init__(self, name, argv, env=None, unset=(), stdin=None):
        self.name, self.argv, self.env, self.unset, self.stdin = name, argv, env, unset, stdin


def run_once(tool, work, measure_rss=False):
    """Wall seconds of one run, or with measure_rss its peak RSS in KiB
    (GNU time's %M: a child forked from this Python would count Python's own
    pages); a failed run ends the benchmark."""
    env = dict(os.environ, **(tool.env or {}))
    for variable in tool.unset:
        env.pop(variable, None)
    rss_file = os.path.join(work, "rss.txt")
    argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file, *tool.argv] if measure_rss else tool.argv
    with open(os.path.join(work, "stderr.txt"), "w+b") as errors, open(tool.stdin or os.devnull, "rb") as stdin:
        start = time.perf_counter()
        process = subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=errors, env=env)
        elapsed = time.perf_counter() - start
        errors.seek(0)
        text = errors.read().decode(errors="replace")
    if process.returncode != 0 or (tool.name.startswith("postwick") and "send successfully" not in text):
        raise SystemExit(f"{tool.name} failed (status {process.returncode}): {text}")
    if measure_rss:
        with open(rss_file) as result:
            return int(result.read().split()[-1])
    return elapsed


def run_traced(tool, work):
    """One run of the latency mode: (start, exit) on the clock of the delay's
    trace (time.monotonic), and the CPU seconds (user + system) of the client
    process from os.wait4; a failed run ends the benchmark."""
    env = dict(os.environ, **(tool.env or {}))
    for variable in tool.unset:
        env.pop(variable, None)
    with open(os.path.join(work, "stderr.txt"), "w+b") as errors, open(tool.stdin or os.devnull, "rb") as stdin:
        start = time.monotonic()
        process = subprocess.Popen(tool.argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=errors, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        end = time.monotonic()
        process.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        text = errors.read().decode(errors="replace")
    if process.returncode != 0 or (tool.name.startswith("postwick") and "send successfully" not in text):
        raise SystemExit(f"{tool.name} failed (status {process.returncode}): {text}")
    return start, end, usage.ru_utime + usage.ru_stime


def measure(tools, runs, warmup, work, rss_runs=0, receiver_pids=()):
    """Interleaved rounds: each tool once per round, in an order shuffled
    afresh each round (the same shuffles on every run), so that each tool
    follows each other as often: a receiver still busy with the message before
    (Postfix delivering it, say) slows alike whoever comes next. Then
    `rss_runs` more rounds under GNU time for the peak RSS. With
    `receiver_pids`, each round also reads the CPU time of the receiver's
    busiest process, outside the timed span.
    Returns {name: (wall samples, RSS samples, receiver CPU samples)}."""
    samples = {tool.name: ([], [], []) for tool in tools}
    shuffler = random.Random(len(tools))
    for round_number in range(warmup + runs):
        order = list(tools)
        shuffler.shuffle(order)
        for tool in order:
            before = process_times(receiver_pids) if receiver_pids else {}
            elapsed = run_once(tool, work)
            if round_number >= warmup:
                samples[tool.name][0].append(elapsed)
                if receiver_pids:
                    samples[tool.name][2].append(busiest_process(before, process_times(receiver_pids)))
    for _ in range(rss_runs):
        for tool in tools:
            samples[tool.name][1].append(run_once(tool, work, measure_rss=True))
    return samples


def really_root():
    """Root of the whole machine, not only of a user namespace of our own."""
    with open("/proc/self/uid_map") as mapping:
        return os.geteuid() == 0 and mapping.read().split() == ["0", "0", "4294967295"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--postwick", help="the built postwick (omit to measure curl and the floor alone)")
    parser.add_argument("--baseline", help="another build of postwick to time beside it, as \"postwick-base\"")
    parser.add_argument("--variant", nargs="+", action="append", default=[], metavar="NAME PATH [VAR=VALUE]",
                        help="one more postwick to time, under NAME, with extra environment variables")
    parser.add_argument("--sink", required=True)
    parser.add_argument("--receivers", default=",".join(RECEIVERS),
                        help="comma-separated, from " + ", ".join(RECEIVERS))
    parser.add_argument("--messages", default="small,big", help="small, big or both")
    parser.add_argument("--attachment-mib", type=int, default=100)
    parser.add_argument("--small-runs", type=int, default=20)
    parser.add_argument("--big-runs", type=int, default=5)
    parser.add_argument("--postfix-mechanisms", default="PLAIN",
                        help="the SASL mechanisms Postfix offers, blank-separated (LOGIN: as servers that offer no PLAIN)")
    parser.add_argument("--rtt-ms", type=float,
                        help="latency mode: the clients through a delayed link with this round trip, to Postfix")
    parser.add_argument("--latency-link", choices=("link", "proxy"), default="link",
                        help="the latency mode's delay: a tun device delaying every packet (default),"
                             " or a proxy delaying the bytes (where there is no /dev/net/tun)")
    parser.add_argument("--latency-runs", type=int, default=10, help="rounds of the latency mode (default 10)")
    parser.add_argument("--latency-recipients", default="1,5", help="recipient counts of the latency mode")
    parser.add_argument("--trust", default="file,system",
                        help="the latency mode's trust: file (SSL_CERT_FILE and the like), system (the system's roots)")
    parser.add_argument("--serve", choices=RECEIVERS,
                        help="start this receiver, print its ports and wait for SIGTERM or SIGINT (for profiling)")
    args = parser.parse_args()
    args.sink = os.path.abspath(args.sink)
    receivers = [name.strip() for name in args.receivers.split(",") if name.strip()]
    for name in receivers:
        if name not in RECEIVERS:
            parser.error(f"unknown receiver {name}")
    args.receivers = receivers
    if not really_root() and ("postfix" in receivers or args.serve == "postfix" or args.rtt_ms):
        parser.error("the Postfix receiver needs root (its daemons change to the postfix user);"
                     " run as root or pass --receivers sink,stunnel")
    args.messages = set(args.messages.split(","))

    work = tempfile.mkdtemp(prefix="postwick-bench-")
    os.chmod(work, 0o755)
    try:
        if args.serve:
            serve(args, work)
        elif args.rtt_ms:
            run_latency(args, work)
        else:
            run_comparison(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def trust_private_ca(ca):
    # Trust comes from the private CA alone, given to each client in its own
    # way; the system's default directory stays, as for most users.
    for variable in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"):
        os.environ.pop(variable, None)
    os.environ["SSL_CERT_FILE"] = ca


def serve(args, work):
    trust_private_ca(make_certificates(work))
    receiver = RECEIVER_CLASSES[args.serve](args, work)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # A background job ignores SIGINT; either signal stops the receiver cleanly.
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    try:
        print(f"{args.serve} serving in network namespace of pid {os.getpid()}:",
              ", ".join(f"{name} {server}" for name, server, _, _ in receiver.transports), flush=True)
        print("certificates and configuration under", work, flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        receiver.stop()


def postwick_builds(args):
    builds = []  # (name, path, environment)
    if args.postwick:
        builds.append(("postwick", os.path.abspath(args.postwick), None))
    if args.baseline:
        builds.append(("postwick-base", os.path.abspath(args.baseline), None))
    for variant in args.variant:
        if len(variant) < 2:
            raise SystemExit("--variant needs NAME PATH [VAR=VALUE ...]")
        env = dict(item.split("=", 1) for item in variant[2:])
        builds.append(("postwick-" + variant[0], os.path.abspath(variant[1]), env))
    return builds


def postwick_home(work, build, server):
    """A directory with the binary (linked) and its postwick.ini for one server."""
    name, path, _ = build
    home = os.path.join(work, "home", name, server.replace(":", "-"))
    if not os.path.isdir(home):
        os.makedirs(home)
        os.symlink(path, os.path.join(home, "postwick"))
        with open(os.path.join(home, "postwick.ini"), "w") as ini:
            ini.write(f"[global]\nSEND_MAIL = {SENDER}\nMAIL_KEY = `{PASSWORD}`\nSMTP_SERVER = {server}\n")
    return os.path.join(home, "postwick")


def run_comparison(args, work):
    ca = make_certificates(work)
    trust_private_ca(ca)
    builds = postwick_builds(args)

    attachment = os.path.join(work, "attachment.bin")
    with open(attachment, "wb") as out:
        for _ in range(args.attachment_mib):
            out.write(os.urandom(MIB))
    size = args.attachment_mib * MIB
    small_eml, big_eml = os.path.join(work, "small.eml"), os.path.join(work, "big.eml")
    big_case = f"{args.attachment_mib} MiB"
    cases = {}
    if "small" in args.messages:
        make_message(small_eml, TEXT)
        cases["small"] = (TEXT, None, small_eml)
    if "big" in args.messages:
        make_message(big_eml, BIG_TEXT, attachment)
        cases[big_case] = (BIG_TEXT, attachment, big_eml)

    rows = []  # (receiver, transport, case, tool, wall samples, RSS samples, receiver CPU samples)
    floor_done = False
    trust = None
    for receiver_name in args.receivers:
        print(f"measuring on {receiver_name} ...", file=sys.stderr, flush=True)
        receiver = RECEIVER_CLASSES[receiver_name](args, work)
        try:
            for transport, server, url, curl_options in receiver.transports:
                for case, (text, attach, eml) in cases.items():
                    tools = []
                    for build in builds:
                        argv = [postwick_home(work, build, server), "-r", RECIPIENT, "-s", SUBJECT, "-t", text]
                        tools.append(Tool(build[0], argv + (["-a", attach] if attach else []), build[2]))
                    tools.append(Tool("curl", ["curl", "-sS", "--url", url, *curl_options, "--cacert", ca,
                                               "--mail-from", SENDER, "--mail-rcpt", RECIPIENT,
                                               "--user", f"{SENDER}:{PASSWORD}", "--sasl-ir", "-T", eml]))
                    if attach and not floor_done:
                        tools.append(Tool("base64", ["base64", attach]))
                        floor_done = True
                    big = attach is not None
                    samples = measure(tools, args.big_runs if big else args.small_runs, 1 if big else 2, work,
                                      rss_runs=3, receiver_pids=receiver.pids if big else ())
                    for tool in tools:
                        walls, rss, busy = samples[tool.name]
                        rows.append((receiver_name, "-" if tool.name == "base64" else transport, case, tool.name,
                                     walls, rss, busy))
            if receiver_name == "sink" and args.postwick and "small" in cases:
                trust = measure_trust_stores(args, work, ca, builds[0], small_eml)
        finally:
            receiver.stop()
    report(rows, size, big_case, trust)


def measure_trust_stores(args, work, ca, build, small_eml):
    """The small TLS message with the system's roots and the private CA as one
    bundle file, as a hashed directory and, in the benchmark's own mount
    namespace, where the system keeps them (OpenSSL's default paths, curl's
    default bundle), beside the private CA alone: what loading the roots costs."""
    bundle, hashed, roots = make_trust_stores(work, ca)
    _, server, url, _ = IMPLICIT_TLS
    postwick_argv = [postwick_home(work, build, server), "-r", RECIPIENT, "-s", SUBJECT, "-t", TEXT]
    curl_argv = ["curl", "-sS", "--url", url, "--mail-from", SENDER, "--mail-rcpt", RECIPIENT,
                 "--user", f"{SENDER}:{PASSWORD}", "--sasl-ir", "-T", small_eml]
    stores = [("SSL_CERT_FILE=private CA", {"SSL_CERT_FILE": ca}, ["--cacert", ca]),
              ("SSL_CERT_FILE=bundle", {"SSL_CERT_FILE": bundle}, ["--cacert", bundle]),
              ("SSL_CERT_DIR=hashed", {"SSL_CERT_DIR": hashed}, ["--capath", hashed])]
    if in_own_mount_namespace():
        private_system_trust_store(work, ca)
        stores.append(("the system's (no variable)", {}, []))
    results = []  # (label, {tool: median seconds})
    for label, env, curl_options in stores:
        unset = [variable for variable in ("SSL_CERT_FILE", "SSL_CERT_DIR") if variable not in env]
        samples = measure([Tool("postwick", postwick_argv, env, unset),
                           Tool("curl", curl_argv + curl_options, None, ("SSL_CERT_FILE", "SSL_CERT_DIR"))],
                          args.small_runs, 2, work)
        results.append((label, {name: statistics.median(walls) for name, (walls, _, _) in samples.items()}))
    return roots, results


# The latency mode's paths: name, port, Postfix's listener mode, curl's URL
# scheme and options, msmtp's TLS settings; through the link the N of
# 10.77.1.N, where the clients connect, and 10.77.0.N, where Postfix listens
# (the STARTTLS and plain listeners share port 25, not an address); through
# the proxy, where the clients connect and Postfix's address behind it.
LatencyPath = collections.namedtuple("LatencyPath", "name port mode scheme curl_options msmtp_tls link_host proxy")
LATENCY_PATHS = (
    LatencyPath("TLS from the first byte", 465, "wrapper", "smtps", [], "tls on\ntls_starttls off\n", 2,
                ("127.0.0.1", "127.0.1.1")),
    LatencyPath("STARTTLS on 25", 25, "starttls", "smtp", ["--ssl-reqd"], "tls on\ntls_starttls on\n", 2,
                ("127.0.0.2", "127.0.1.2")),
    LatencyPath("plain", 25, "plain", "smtp", [], "tls off\n", 3, ("127.0.0.1", "127.0.1.1")),
)
LATENCY_LINK_HOSTS = sorted({path.link_host for path in LATENCY_PATHS})


def latency_addresses(path, link):
    """Where the clients connect and where Postfix listens on a path, as (host, port)."""
    if link:
        return (link_address(path.link_host), path.port), (link_server(path.link_host), path.port)
    client, server = path.proxy
    return (client, path.port), (server, path.port)


def msmtp_config(work, name, host, port, tls, trust_file):
    """An msmtp configuration (mode 0600, as msmtp demands of a file with a password)."""
    path = os.path.join(work, f"msmtp-{name}.conf")
    with open(path, "w") as out:
        out.write(f"account bench\nhost {host}\nport {port}\n{tls}"
                  + (f"tls_trust_file {trust_file}\n" if "tls on" in tls else "")
                  + f"auth plain\nuser {SENDER}\npassword {PASSWORD}\nfrom {SENDER}\n")
    os.chmod(path, 0o600)
    return path


def run_latency(args, work):
    """Every client through the delayed link (or the delay proxy) at --rtt-ms
    to a private Postfix with PIPELINING, on each path, for each recipient
    count and trust: wall time, the round trips counted from the delay's
    trace, and the local time."""
    rtt = args.rtt_ms / 1000
    link = args.latency_link == "link"
    if link and (reason := link_unavailable()):
        print(f"latency: {reason}: through the delay proxy instead (--latency-link proxy)", file=sys.stderr,
              flush=True)
        link = False
    ca = make_certificates(work)
    trust_private_ca(ca)
    builds = postwick_builds(args)
    trusts = [name.strip() for name in args.trust.split(",") if name.strip()]
    counts = [int(count) for count in args.latency_recipients.split(",")]
    system_roots = private_system_trust_store(work, ca) if "system" in trusts else None
    addresses = [latency_addresses(path, link) for path in LATENCY_PATHS]
    if link:
        private_localhost(work, link_address(next(path.link_host for path in LATENCY_PATHS if path.mode == "plain")))
    # The link first: Postfix listens on the addresses it brings.
    try:
        delay = DelayLink(LATENCY_LINK_HOSTS, rtt) if link else DelayProxy(addresses, rtt)
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit(f"no delay link here ({error}); --latency-link proxy measures through a proxy")
    rows = []  # (path, recipients, trust, tool, summary)
    lags = []
    try:
        try:
            postfix = PostfixInstance(
                os.path.join(work, "server.pem"), key=os.path.join(work, "server.key"),
                listeners=[Listener(*server, path.mode) for path, (_, server) in zip(LATENCY_PATHS, addresses)],
                users={SENDER: PASSWORD}, mechanisms="PLAIN", auth="offered", deliver="discard")
        except RuntimeError as error:
            raise SystemExit(str(error))
        try:
            for path, ((host, port), _) in zip(LATENCY_PATHS, addresses):
                url = f"{path.scheme}://{host}:{port}"
                # Without TLS postwick sends its password to localhost alone
                # (private_localhost: the link's address for the plain path).
                server = f"localhost:{port}" if link and path.mode == "plain" else f"{host}:{port}"
                for count in counts:
                    recipients = [RECIPIENT] if count == 1 else [f"sink{n}@localhost" for n in range(1, count + 1)]
                    eml = os.path.join(work, f"latency-{count}.eml")
                    make_message(eml, TEXT, recipients=recipients)
                    for trust in trusts if path.name != "plain" else trusts[:1]:
                        system = trust == "system"
                        label = "-" if path.name == "plain" else trust
                        unset = ("SSL_CERT_FILE", "SSL_CERT_DIR") if system else ()
                        tools = [Tool(name, [postwick_home(work, (name, binary, env), server), "-r",
                                             " ".join(recipients), "-s", SUBJECT, "-t", TEXT], env, unset)
                                 for name, binary, env in builds]
                        tools.append(Tool("curl", ["curl", "-sS", "--url", url, *path.curl_options,
                                                   *([] if system else ["--cacert", ca]), "--mail-from", SENDER,
                                                   *[item for r in recipients for item in ("--mail-rcpt", r)],
                                                   "--user", f"{SENDER}:{PASSWORD}", "--sasl-ir", "-T", eml],
                                          None, unset))
                        config = msmtp_config(work, f"{port}-{host}-{trust}", host, port, path.msmtp_tls,
                                              "system" if system else ca)
                        tools.append(Tool("msmtp", ["msmtp", "-C", config, "-a", "bench", *recipients], None, unset,
                                          stdin=eml))
                        print(f"latency: {path.name}, {count} recipients, {label} ...", file=sys.stderr, flush=True)
                        for name, runs in measure_latency(tools, args.latency_runs, 1, work, delay, lags).items():
                            rows.append((path.name, count, label, name, summarize(runs, rtt, delay.handshake)))
        finally:
            postfix.stop()
    finally:
        delay.stop()
    report_latency(rows, args.rtt_ms, system_roots, lags, link)


def measure_latency(tools, runs, warmup, work, delay, lags):
    """Shuffled rounds as in measure(); each run's one connection traced by the
    delay, whose lateness in passing each piece on is added to `lags`.
    Returns {name: [per run: measured wall seconds, round trips, the trace's
    split (client, server, lateness) and the client's CPU seconds]}."""
    samples = {tool.name: [] for tool in tools}
    shuffler = random.Random(len(tools))
    for round_number in range(warmup + runs):
        order = list(tools)
        shuffler.shuffle(order)
        for tool in order:
            delay.take()
            start, end, cpu = run_traced(tool, work)
            traces = delay.take()
            if len(traces) != 1:
                raise SystemExit(f"{tool.name} made {len(traces)} connections in one run")
            if round_number >= warmup:
                trace = traces[0]
                client, server, lateness, _ = trace.split(start, end, delay.one_way)
                samples[tool.name].append({"wall": end - start, "trips": trace.round_trips(), "client": client,
                                           "server": server, "lateness": lateness, "cpu": cpu})
                lags.extend(trace.lags)
    return samples


def report_latency(rows, rtt_ms, system_roots, lags, link):
    delay = "link" if link else "proxy"
    through = ("the delay link (a tun device delaying every packet, the TCP handshake's too)" if link else
               "the delay proxy (its bytes delayed; the TCP handshake completed at once on loopback)")
    print(f"\nthrough {through} at {rtt_ms:g} ms round trip to Postfix with PIPELINING, small message;"
          + (" wall time as measured" if link else " wall time with the TCP handshake's round trip added")
          + ", local time = wall - round trips x RTT"
          + (f"; system: the system's {system_roots} roots (the private CA among them)" if system_roots else ""))
    print(f"local time split from the {delay}'s trace: client = the client's turns (start to its connect or first"
          " bytes, last server bytes to its next bytes, last server bytes to its exit), server = Postfix's turns"
          f" (a piece delivered to it to its answer reaching the {delay}), late = the {delay}'s lateness on that"
          " chain; miss = local - client - server - late (the largest of the runs); CPU = the client's user + sys")
    print(f"{'path':<24} {'rcpt':>4} {'trust':<7} {'tool':<16} {'wall':>9} {'range':>15} {'round trips':>12}"
          f" {'fewest':>6} {'local':>9} {'client':>9} {'server':>9} {'late':>7} {'miss':>7} {'CPU':>9}"
          f" {'CPU range':>13}")
    for path, count, trust, tool, summary in rows:
        low, high = summary["trips_range"]
        trips = f"{summary['trips']:g}" + (f" ({low}-{high})" if low != high else "")
        span = f"{summary['fastest'] * 1000:.0f}-{summary['slowest'] * 1000:.0f} ms"
        cpu_span = f"{summary['cpu_range'][0] * 1000:.1f}-{summary['cpu_range'][1] * 1000:.1f} ms"
        print(f"{path:<24} {count:>4} {trust:<7} {tool:<16} {summary['wall'] * 1000:>6.1f} ms {span:>15}"
              f" {trips:>12} {FEWEST[path]:>6} {summary['local'] * 1000:>6.1f} ms"
              f" {summary['client'] * 1000:>6.1f} ms {summary['server'] * 1000:>6.1f} ms"
              f" {summary['lateness'] * 1000:>4.1f} ms {summary['miss'] * 1000:>+4.1f} ms"
              f" {summary['cpu'] * 1000:>6.1f} ms {cpu_span:>13}")
    if lags:
        lags.sort()
        print(f"the {delay} passed each {'packet' if link else 'piece'} on {statistics.median(lags) * 1000:.2f} ms"
              f" late at the median, {lags[int(len(lags) * 0.99)] * 1000:.2f} ms at the 99th percentile"
              " (counted in local time)")
    by = {(path, count, trust, tool): summary for path, count, trust, tool, summary in rows}
    print("\nper path (targets reported, not enforced):")
    for (path, count, trust, tool), summary in by.items():
        if not tool.startswith("postwick"):
            continue
        where = f"{path}, {count} rcpt, {trust}, {tool}:"
        mark = "met" if summary["trips"] <= FEWEST[path] else "MISSED"
        print(f"  {where:<60} round trips {summary['trips']:g} / fewest {FEWEST[path]} {mark}")
        others = {other: by[(path, count, trust, other)]["wall"] for other in ("curl", "msmtp")
                  if (path, count, trust, other) in by}
        faster = all(summary["wall"] < wall for wall in others.values())
        print(f"  {where:<60} wall {summary['wall'] * 1000:.1f} ms vs "
              + ", ".join(f"{other} {wall * 1000:.1f} ms" for other, wall in others.items())
              + (" met" if faster else " MISSED"))
        if trust == "system" and (path, count, trust, "curl") in by:
            curl = by[(path, count, trust, "curl")]
            verdict(f"{where} local time / curl's", summary["local"] / curl["local"], 0.5,
                    f"{summary['local'] * 1000:.1f} ms vs {curl['local'] * 1000:.1f} ms")
            # Not targets: the client's own share of that time, and its CPU.
            for key, label in (("client", "client time"), ("cpu", "CPU time")):
                print(f"  {where + ' ' + label + ' / curl' + chr(39) + 's':<66} {summary[key] / curl[key]:6.2f}"
                      f"  [{summary[key] * 1000:.1f} ms vs {curl[key] * 1000:.1f} ms]")


def report(rows, size, big_case, trust):
    print()
    print(f"{'receiver':<9} {'transport':<13} {'message':<8} {'tool':<16} {'median':>10} {'range':>21} {'peak RSS':>11}"
          f" {'receiver CPU':>13}")
    for receiver, transport, case, tool, walls, rss, busy in rows:
        span = f"{min(walls) * 1000:.1f}-{max(walls) * 1000:.1f} ms"
        cpu = f"{statistics.median(busy) * 1000:>7.0f} ms" if busy and transport != "-" else ""
        print(f"{receiver:<9} {transport:<13} {case:<8} {tool:<16} {statistics.median(walls) * 1000:>7.1f} ms "
              f"{span:>21} {statistics.median(rss) / 1024 if rss else 0:>7.1f} MiB {cpu:>13}")
    by = {(receiver, transport, case, tool): (statistics.median(walls), statistics.median(rss) if rss else 0)
          for receiver, transport, case, tool, walls, rss, _ in rows}
    rounds = {(receiver, transport, case, tool): walls for receiver, transport, case, tool, walls, _, _ in rows}
    # The share of each round the receiver's busiest process spent on the CPU.
    busy_share = {(receiver, transport, case, tool): statistics.median(cpu / wall for cpu, wall in zip(busy, walls))
                  for receiver, transport, case, tool, walls, _, busy in rows if busy}
    postwicks = sorted({tool for _, _, _, tool, _, _, _ in rows if tool.startswith("postwick")},
                       key=lambda name: (name != "postwick", name))
    if not postwicks:
        print("\npostwick was not measured (no --postwick): targets not evaluated.")
        return
    print("\nratios of medians in the same run (targets reported, not enforced):")
    floor = next((median for (_, _, _, tool), (median, _) in by.items() if tool == "base64"), None)
    # The attachment is read while it is sent: memory stays the same for any size.
    limit = RSS_LIMIT / 1024
    seen = []
    for receiver, transport, case, _, _, _, _ in rows:
        if transport == "-" or (receiver, transport, case) in seen:
            continue
        seen.append((receiver, transport, case))
        curl = by[(receiver, transport, case, "curl")][0]
        where = f"{receiver}, {transport}, {case}:"
        for name in postwicks:
            if (receiver, transport, case, name) not in by:
                continue
            wall, rss = by[(receiver, transport, case, name)]
            verdict(f"{where} {name} / curl", wall / curl, BIG_RATIO if case == big_case else 1.0)
            if (receiver, transport, case, name) in busy_share:
                # Near 1.0 the receiver, not the client, sets the pace: no
                # client sending these bytes can be faster than its CPU time.
                print(f"  {where + ' receiver busy, ' + name + ' / curl':<66} "
                      f"{busy_share[(receiver, transport, case, name)]:6.2f} / "
                      f"{busy_share[(receiver, transport, case, 'curl')]:.2f}")
            if name != "postwick" and (receiver, transport, case, "postwick") in by:
                print(f"  {where + ' postwick / ' + name:<66} {by[(receiver, transport, case, 'postwick')][0] / wall:6.2f}")
                # Both ran in every round: the median of the rounds' differences
                # cancels what the machine did meanwhile better than the medians'.
                differences = [mine - theirs for mine, theirs in
                               zip(rounds[(receiver, transport, case, "postwick")], rounds[(receiver, transport, case, name)])]
                print(f"  {where + ' postwick - ' + name + ', same rounds':<66} "
                      f"{statistics.median(differences) * 1000:+6.2f} ms")
            if case == big_case and name == "postwick":
                if floor and receiver == "sink" and transport == PLAIN[0]:
                    verdict(f"{where} postwick / base64 floor", wall / floor, FLOOR_RATIO)
                elif floor and receiver == "sink":
                    print(f"  {where + ' postwick / base64 floor':<66} {wall / floor:6.2f}")
                verdict(f"{where} peak RSS / {RSS_LIMIT // MIB} MiB", rss / limit, 1.0,
                        f"{rss / 1024:.1f} MiB")
    if trust:
        roots, results = trust
        print(f"\nTLS start-up, small message over implicit TLS to the sink, the private CA alone, then"
              f" {roots} trusted roots (the system's and the private CA) given as:")
        for label, medians in results:
            print(f"  {label:<26} postwick {medians['postwick'] * 1000:7.1f} ms   curl {medians['curl'] * 1000:7.1f} ms")


def verdict(label, ratio, target, detail=""):
    mark = "met" if ratio <= target else "MISSED"
    print(f"  {label:<66} {ratio:6.2f} (target <= {target:.2f}) {mark}" + (f"  [{detail}]" if detail else ""))


if __name__ == "__main__":
    sys.exit(main())
