"""Side-by-side timing of postwick and curl against the local SMTP sink.

Run by bench/run inside a private network namespace (so port 25 is ours);
see bench/README.md. Prints median wall times (hyperfine, after warm-up
runs), peak RSS (GNU time's %M) and the ratios to the targets. Nothing here
passes or fails: the figures are reported, never asserted."""

import argparse
import email.policy
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from email.message import EmailMessage

MIB = 1 << 20
SENDER = "bench@localhost"
RECIPIENT = "sink@localhost"
PASSWORD = "bench-secret"
SUBJECT = "Benchmark"
TEXT = "A small text message for the benchmark.\nSecond line.\n"
BIG_TEXT = "The attachment is 100 MiB of random bytes.\n"
TRANSPORTS = {
    # name: (postwick's SMTP_SERVER, curl URL, sink options)
    "port 25": ("127.0.0.1:25", "smtp://127.0.0.1:25", []),
    "implicit TLS": ("localhost:465", "smtps://localhost:465", ["--implicit-tls"]),
}


def sh(*command, **options):
    return subprocess.run(list(command), check=True, capture_output=True, **options)


def make_certificates(work):
    """A private CA and a server certificate for localhost, 127.0.0.1 and ::1."""
    def openssl(*args):
        sh("openssl", *args, cwd=work)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=postwick bench CA",
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(work, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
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


def make_message(path, text, attachment=None):
    """The message postwick composes, built independently: a quoted-printable
    text part, and with an attachment multipart/mixed with base64 lines."""
    message = EmailMessage(policy=email.policy.SMTP)
    message["From"] = SENDER
    message["To"] = RECIPIENT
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


class Sink:
    def __init__(self, binary, port, options, work):
        self.process = subprocess.Popen([binary, *options, str(port)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=work)
        if self.process.stdout.readline() != b"ready\n":
            raise SystemExit("the sink did not start: " + self.process.stderr.read().decode())

    def stop(self):
        self.process.kill()
        self.process.wait()


def hyperfine(commands, warmup, runs, export):
    """Median wall time in seconds of each named command."""
    arguments = ["hyperfine", "-N", "--style", "basic", "--warmup", str(warmup), "--runs", str(runs),
                 "--export-json", export]
    for name, command in commands:
        arguments += ["--command-name", name, command]
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
    with open(export) as results:
        return {result["command"]: result["median"] for result in json.load(results)["results"]}


def peak_rss_kib(command, repeats=3):
    """The median of GNU time's maximum resident set size over a few runs."""
    samples = []
    for _ in range(repeats):
        timed = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, check=True)
        samples.append(int(timed.stderr.split()[-1]))
    return statistics.median(samples)


def quote(argv):
    return " ".join(arg if arg and all(c.isalnum() or c in "/._-=:@" for c in arg) else "'" + arg + "'"
                    for arg in argv)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--postwick", help="the built postwick (omit to measure curl and the floor alone)")
    parser.add_argument("--sink", required=True)
    parser.add_argument("--attachment-mib", type=int, default=100)
    parser.add_argument("--small-runs", type=int, default=30)
    parser.add_argument("--big-runs", type=int, default=5)
    args = parser.parse_args()
    args.sink = os.path.abspath(args.sink)
    if args.postwick:
        args.postwick = os.path.abspath(args.postwick)

    work = tempfile.mkdtemp(prefix="postwick-bench-")
    sinks = []
    try:
        run_comparison(args, work, sinks)
    finally:
        for sink in sinks:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)


def run_comparison(args, work, sinks):
    ca = make_certificates(work)
    # Trust comes from the private CA alone, given to each client in its own
    # way; the system's default directory stays, as for most users.
    for variable in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"):
        os.environ.pop(variable, None)
    os.environ["SSL_CERT_FILE"] = ca
    for port, (_, _, options) in zip((25, 465), TRANSPORTS.values()):
        extra = [os.path.join(work, "server.pem"), os.path.join(work, "server.key")] if options else []
        sinks.append(Sink(args.sink, port, options + extra, work))

    attachment = os.path.join(work, "attachment.bin")
    with open(attachment, "wb") as out:
        for _ in range(args.attachment_mib):
            out.write(os.urandom(MIB))
    size = args.attachment_mib * MIB
    small_eml, big_eml = os.path.join(work, "small.eml"), os.path.join(work, "big.eml")
    make_message(small_eml, TEXT)
    make_message(big_eml, BIG_TEXT, attachment)

    cases = {"small": (TEXT, None, small_eml), "100 MiB": (BIG_TEXT, attachment, big_eml)}
    cases = {(f"{args.attachment_mib} MiB" if name != "small" else name): case for name, case in cases.items()}
    rows = []  # (case, transport, tool, median seconds, peak RSS KiB)
    for transport, (server, url, _) in TRANSPORTS.items():
        postwick = None
        if args.postwick:
            home = os.path.join(work, "postwick-" + transport.replace(" ", "-"))
            os.mkdir(home)
            os.symlink(args.postwick, os.path.join(home, "postwick"))
            with open(os.path.join(home, "postwick.ini"), "w") as ini:
                ini.write(f"[global]\nSEND_MAIL = {SENDER}\nMAIL_KEY = `{PASSWORD}`\nSMTP_SERVER = {server}\n")
            postwick = os.path.join(home, "postwick")
        for case, (text, attach, eml) in cases.items():
            commands = []
            if postwick:
                argv = [postwick, "-r", RECIPIENT, "-s", SUBJECT, "-t", text] + (["-a", attach] if attach else [])
                check = subprocess.run(argv, capture_output=True)
                if check.returncode != 0 or b"send successfully" not in check.stderr:
                    raise SystemExit(f"postwick failed ({transport}, {case}): {check.stderr.decode()}")
                commands.append(("postwick", argv))
            commands.append(("curl", ["curl", "-sS", "--url", url, "--cacert", ca, "--mail-from", SENDER,
                                      "--mail-rcpt", RECIPIENT, "--user", f"{SENDER}:{PASSWORD}", "--sasl-ir",
                                      "-T", eml]))
            if attach and transport == next(iter(TRANSPORTS)):
                commands.append(("base64", ["base64", attach]))
            big = attach is not None
            medians = hyperfine([(name, quote(argv)) for name, argv in commands],
                                warmup=1 if big else 3, runs=args.big_runs if big else args.small_runs,
                                export=os.path.join(work, "hyperfine.json"))
            for name, argv in commands:
                rows.append((case, "-" if name == "base64" else transport, name, medians[name],
                             peak_rss_kib(argv)))

    trust = []  # (label, {tool: median seconds}, failure text)
    if args.postwick:
        bundle, hashed, roots = make_trust_stores(work, ca)
        server, url, _ = TRANSPORTS["implicit TLS"]
        postwick_argv = [os.path.join(work, "postwick-implicit-TLS", "postwick"),
                         "-r", RECIPIENT, "-s", SUBJECT, "-t", TEXT]
        curl_argv = ["curl", "-sS", "--url", url, "--mail-from", SENDER, "--mail-rcpt", RECIPIENT,
                     "--user", f"{SENDER}:{PASSWORD}", "--sasl-ir", "-T", small_eml]
        curl_trust = {"SSL_CERT_FILE": "--cacert", "SSL_CERT_DIR": "--capath"}
        saved = dict(os.environ)
        for label, variable, value in (("SSL_CERT_FILE=bundle", "SSL_CERT_FILE", bundle),
                                       ("SSL_CERT_DIR=hashed", "SSL_CERT_DIR", hashed)):
            os.environ.pop("SSL_CERT_FILE", None)
            os.environ.pop("SSL_CERT_DIR", None)
            os.environ[variable] = value
            try:
                failures = [name + ": " + check.stderr.decode(errors="replace").strip()
                            for name, check in (("postwick", subprocess.run(postwick_argv, capture_output=True)),
                                                ("curl", subprocess.run(curl_argv + [curl_trust[variable], value],
                                                                        capture_output=True)))
                            if check.returncode != 0]
                if failures:
                    trust.append((label, {}, "; ".join(failures)))
                    continue
                medians = hyperfine([("postwick", quote(postwick_argv)),
                                     ("curl", quote(curl_argv + [curl_trust[variable], value]))],
                                    warmup=3, runs=args.small_runs, export=os.path.join(work, "hyperfine.json"))
                trust.append((label, medians, ""))
            finally:
                os.environ.clear()
                os.environ.update(saved)
        report(rows, size, trust, roots)
    else:
        report(rows, size, trust, 0)


def report(rows, size, trust, roots):
    print()
    print(f"{'message':<10} {'transport':<13} {'tool':<9} {'median':>10} {'peak RSS':>11}")
    for case, transport, tool, median, rss in rows:
        print(f"{case:<10} {transport:<13} {tool:<9} {median * 1000:>8.1f} ms {rss / 1024:>7.1f} MiB")
    by = {(case, transport, tool): (median, rss) for case, transport, tool, median, rss in rows}
    if not any(tool == "postwick" for _, _, tool, _, _ in rows):
        print("\npostwick was not measured (no --postwick): targets not evaluated.")
        return
    print("\ntargets (reported, not enforced):")
    big_case = next(case for case, _, _, _, _ in rows if case != "small")
    floor = by[(big_case, "-", "base64")][0]
    for transport in TRANSPORTS:
        ratio = by[("small", transport, "postwick")][0] / by[("small", transport, "curl")][0]
        verdict(f"small, {transport}: postwick / curl", ratio, 1.0)
    for transport in TRANSPORTS:
        postwick = by[(big_case, transport, "postwick")]
        verdict(f"{big_case}, {transport}: postwick / curl (pre-built)",
                postwick[0] / by[(big_case, transport, "curl")][0], 1.0)
        verdict(f"{big_case}, {transport}: postwick / base64 floor", postwick[0] / floor, 2.5)
        limit = (1.05 * size + 8 * MIB) / 1024
        verdict(f"{big_case}, {transport}: peak RSS / (1.05 x attachment + 8 MiB)", postwick[1] / limit, 1.0,
                f"{postwick[1] / 1024:.1f} MiB of {limit / 1024:.1f} MiB")
    if trust:
        print(f"\nTLS start-up, small message over implicit TLS, {roots} trusted roots"
              " (the system's and the private CA) given as:")
        for label, medians, failure in trust:
            if failure:
                print(f"  {label:<22} failed: {failure}")
            else:
                print(f"  {label:<22} postwick {medians['postwick'] * 1000:7.1f} ms   curl {medians['curl'] * 1000:7.1f} ms")


def verdict(label, ratio, target, detail=""):
    mark = "met" if ratio <= target else "MISSED"
    print(f"  {label:<62} {ratio:6.2f} (target <= {target:.2f}) {mark}" + (f"  [{detail}]" if detail else ""))


if __name__ == "__main__":
    sys.exit(main())
