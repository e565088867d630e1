"""Attachments as the program reads them: a regular file while the message is
sent, in constant memory and exactly at the size it had when it was opened;
pipes, devices and what cannot be attached as before. The real server reads
back what arrived with Python's MIME parser; the streaming server takes what is
too large for it, and pauses within the data where a test changes the file."""

import base64
import hashlib
import os
import re
import shutil
import subprocess

import pytest

pytest.register_assert_rewrite("delivery_support")

from conftest import build_option, run
from delivery_support import log_messages, parse_message
from hostile_server import server_context
from streaming_server import StreamingServer

pytest_plugins = ["delivery_support"]

SUCCESS = ["send successfully ... "]
# The bytes the program reads at a time (AttachmentFile::kBlockBytes): a file
# larger than this is read while it is sent.
BLOCK = 57 * 4096


def patterned(size, seed=0):
    """Bytes that differ from block to block, so that a block sent twice or
    out of place shows."""
    unit = hashlib.sha256(str(seed).encode()).digest() * 2048
    counter = b"".join(i.to_bytes(4, "big") for i in range(size // len(unit) + 1))
    data = bytearray()
    for i in range(size // len(unit) + 1):
        data += bytes(b ^ counter[4 * i + 3] for b in unit[:64]) + unit[64:]
    return bytes(data[:size])


def attachment_of(data):
    message = parse_message(data)
    parts = list(message.iter_attachments())
    return parts[0] if parts else None


@pytest.mark.parametrize("size", [0, 1, 57, 58, 2 * BLOCK, 2 * BLOCK + 1, (3 << 20) + 5])
def test_regular_file_arrives_intact(postwick, mail_server, tmp_path, size):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")
    content = patterned(size, seed=size)
    path = tmp_path / "daten.bin"
    path.write_bytes(content)

    done = postwick.run("-r", "ann@example.net", "-t", "hier", "-a", str(path))

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    [delivery] = server.deliveries
    part = attachment_of(delivery.data)
    assert part.get_filename() == "daten.bin"
    assert part.get_content() == content


def test_pipe_and_standard_input_are_read_whole_as_before(postwick, mail_server, tmp_path):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")
    content = patterned(BLOCK + 1000, seed=7)
    source = tmp_path / "source.bin"
    source.write_bytes(content)

    substituted = run(["/bin/bash", "-c", 'exec "$0" -r ann@example.net -t pipe -a <(cat "$1")',
                       postwick.program, source], env=postwick.env())
    with open(source, "rb") as source_file:
        cat = subprocess.Popen(["cat"], stdin=source_file, stdout=subprocess.PIPE)
        standard_input = subprocess.run([postwick.program, "-r", "ann@example.net", "-t", "stdin",
                                         "-a", "/dev/stdin"], env=postwick.env(), stdin=cat.stdout,
                                        capture_output=True, timeout=60)
        cat.wait()

    for status, stderr in ((substituted.status, substituted.stderr),
                           (standard_input.returncode, standard_input.stderr)):
        assert (status, log_messages(stderr)) == (0, SUCCESS), stderr
    piped, stdin = server.deliveries
    assert re.fullmatch(r"\d+", attachment_of(piped.data).get_filename())
    assert attachment_of(piped.data).get_content() == content
    assert attachment_of(stdin.data).get_filename() == "stdin"
    assert attachment_of(stdin.data).get_content() == content


@pytest.mark.parametrize("closed", [(), (0,), (0, 1, 2)], ids=["a file on standard input", "standard input closed",
                                                             "all three standard descriptors closed"])
def test_a_streamed_attachment_beside_the_standard_descriptors(postwick, mail_server, tmp_path, closed):
    # Once confined the run reads no standard descriptor and its standard
    # input is /dev/null: a file streamed from there is read through a
    # descriptor of its own, and one opened where a standard descriptor was
    # closed must not take that number.
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")
    content = patterned(2 * BLOCK + 1000, seed=11)
    source = tmp_path / "source.bin"
    source.write_bytes(content)

    def close_standard_descriptors():
        for fd in closed:
            os.close(fd)

    with open(source, "rb") as source_file:
        done = subprocess.run([postwick.program, "-r", "ann@example.net", "-t", "streamed",
                               "-a", str(source) if closed else "/dev/stdin"], env=postwick.env(),
                              stdin=source_file, capture_output=True, preexec_fn=close_standard_descriptors,
                              timeout=60)

    assert done.returncode == 0, done.stderr
    if 2 not in closed:
        assert log_messages(done.stderr) == SUCCESS
    [delivery] = server.deliveries
    assert attachment_of(delivery.data).get_content() == content


def test_what_cannot_be_read_is_left_out_as_before(postwick, mail_server, scratch_dir, postwick_bin, ca_bundle):
    server = mail_server(tls="implicit", credentials=None)
    # Run by an unprivileged user, for whom a mode of 000 means something: a
    # copy of the program and of the CA where that user may read them.
    home = scratch_dir()
    program = home / "postwick"
    shutil.copy(postwick_bin, program)
    shutil.copy(ca_bundle, home / "ca.pem")
    (home / "postwick.ini").write_text(
        f"[global]\nSEND_MAIL = sender@example.org\nMAIL_KEY = x\nSMTP_SERVER = localhost:{server.port}\n")
    locked = home / "locked.bin"
    locked.write_bytes(patterned(2 * BLOCK))
    locked.chmod(0o000)
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("needs setpriv(1) from util-linux")
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
    env["SSL_CERT_FILE"] = str(home / "ca.pem")

    for path in (home / "missing.bin", home, locked):
        done = run([*prefix, program, "-r", "ann@example.net", "-t", "no attachment", "-a", path], env=env)
        assert (done.status, done.stdout) == (0, b"TO = [ann@example.net]\nSSL mode\n"), done.stderr
        assert log_messages(done.stderr) == SUCCESS
    assert len(server.deliveries) == 3
    for delivery in server.deliveries:
        message = parse_message(delivery.data)
        assert not message.is_multipart() and message.get_content() == "no attachment\r\n"


class AttachmentBody:
    """Hashes the base64 body of a message's one attachment as it streams by:
    from the empty line after the attachment's part headers to the closing
    delimiter, holding back the last bytes until the data ends."""

    HEAD_END = b"Content-Type: application/octet-stream\r\n\r\n"
    HOLD = 512

    def __init__(self):
        self.head = b""
        self.hash = hashlib.sha256()
        self.held = b""
        self.started = False

    def __call__(self, piece):
        if not self.started:
            self.head += piece
            at = self.head.find(self.HEAD_END)
            if at < 0:
                return
            self.started = True
            piece, self.head = self.head[at + len(self.HEAD_END):], self.head[:at]
        self.held += piece
        if len(self.held) > self.HOLD:
            self.hash.update(self.held[:-self.HOLD])
            self.held = self.held[-self.HOLD:]

    def finish(self):
        """The body's digest; the held-back tail must be the closing delimiter
        and the terminating line."""
        body, closing = self.held.rsplit(b"\r\n\r\n--", 1)
        assert re.fullmatch(rb"[0-9a-f]{60}--\r\n\.\r\n", closing), closing
        self.hash.update(body + b"\r\n")
        return self.hash.hexdigest()


def base64_lines_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while chunk := source.read(57 << 14):
            digest.update(base64.encodebytes(chunk).replace(b"\n", b"\r\n"))
    return digest.hexdigest()


@pytest.mark.skipif(build_option("POSTWICK_SANITIZE") == "ON",
                    reason="the sanitizer reserves more address space than the limit allows")
def test_gibibyte_file_goes_in_constant_memory(postwick, ca, tmp_path):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as sparse:
        sparse.truncate(1 << 30)
        for offset in (0, (512 << 20) + 13, (1 << 30) - 4096):
            sparse.seek(offset)
            sparse.write(patterned(4096, seed=offset))
    body = AttachmentBody()
    with StreamingServer(server_context(ca), consume=body) as server:
        postwick.configure(f"localhost:{server.port}")
        done = postwick.run("-r", "ann@example.net", "-t", "big", "-a", str(path),
                            prefix=["prlimit", f"--as={256 << 20}", "--"])

    assert (done.status, log_messages(done.stderr)) == (0, SUCCESS)
    assert server.terminated and server.commands[-1] == "QUIT"
    assert body.finish() == base64_lines_digest(path)


def start(postwick, *args):
    return subprocess.Popen([postwick.program, "-r", "ann@example.net", "-t", "changing", *args],
                            env=postwick.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_file_truncated_while_sent_ends_the_run_without_the_terminating_line(postwick, ca, tmp_path):
    path = tmp_path / "shrinking.bin"
    with open(path, "wb") as sparse:
        sparse.truncate(64 << 20)
    with StreamingServer(server_context(ca), pause_after=1 << 20,
                         on_pause=lambda: os.truncate(path, 16 << 20)) as server:
        postwick.configure(f"localhost:{server.port}")
        process = start(postwick, "-a", str(path))
        stdout, stderr = process.communicate(timeout=60)

    assert (process.returncode, stdout) == (1, b"TO = [ann@example.net]\nSSL mode\n")
    assert log_messages(stderr) == [f"Failed to send email: read {path}: the file became shorter while it was sent"]
    assert not server.terminated, "no terminating line after a short attachment"
    assert 1 << 20 <= server.data_bytes < (64 << 20) * 4 // 3
    assert "QUIT" not in server.commands


def test_file_that_grows_while_sent_goes_at_its_opened_size_read_after_confining(postwick, ca, tmp_path):
    path = tmp_path / "growing.bin"
    content = patterned(24 << 20, seed=3)
    path.write_bytes(content)
    process = None
    status_while_paused = {}

    def grow_and_look():
        with open(path, "ab") as grown:
            grown.write(b"appended after opening" * 50000)
        with open(f"/proc/{process.pid}/status") as status:
            status_while_paused.update(line.split(":\t", 1) for line in status.read().splitlines())

    received = []
    with StreamingServer(server_context(ca), consume=received.append, pause_after=1 << 20,
                         on_pause=grow_and_look) as server:
        postwick.configure(f"localhost:{server.port}")
        process = start(postwick, "-a", str(path))
        stdout, stderr = process.communicate(timeout=60)

    assert process.returncode == 0, stderr
    assert log_messages(stderr) == SUCCESS
    data = b"".join(received)
    assert data.endswith(b"\r\n.\r\n")
    assert attachment_of(data[:-3]).get_content() == content
    # The rest of the file was read by a process confined before it
    # connected, which may open no file of the user's any more.
    if build_option("POSTWICK_CONFINE") != "OFF" and "Seccomp" in open("/proc/self/status").read():
        assert (status_while_paused["NoNewPrivs"], status_while_paused["Seccomp"]) == ("1", "2")
