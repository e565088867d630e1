"""Input too big for memory, under an address-space limit (prlimit --as) that
leaves a normal run room: an attachment that must be read whole and cannot be
held is left out like one that cannot be read, a regular file is never held
at all, a configuration that cannot be held is a load error, and nothing ever
ends in an abort."""

import os
import re

import pytest

pytest.register_assert_rewrite("delivery_support")

from conftest import build_option, run
from delivery_support import log_messages, parse_message

pytest_plugins = ["delivery_support"]

pytestmark = pytest.mark.skipif(build_option("POSTWICK_SANITIZE") == "ON",
                                reason="the sanitizer reserves more address space than the limit allows")

LIMIT = 256 << 20
UNDER_LIMIT = ["prlimit", f"--as={LIMIT}", "--"]


@pytest.fixture
def sparse_file(tmp_path):
    """A file of 8 TiB that takes no room on disk."""
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        try:
            f.truncate(8 << 40)
        except OSError as error:
            pytest.skip(f"this file system holds no 8 TiB file: {error}")
    return path


@pytest.mark.parametrize("attachment, attached", [
    ("small file", True),  # the limit leaves a normal run room
    ("/dev/zero", False),
])
def test_attachment_that_cannot_be_held_is_left_out(postwick, mail_server, tmp_path, attachment, attached):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")
    path = {"small file": tmp_path / "notes.txt", "/dev/zero": "/dev/zero"}[attachment]
    if attachment == "small file":
        path.write_bytes(b"x" * 100_000)

    done = postwick.run("-r", "ann@example.net", "-t", "hello", "-a", str(path), prefix=UNDER_LIMIT)

    assert (done.status, done.stdout) == (0, b"TO = [ann@example.net]\nSSL mode\n")
    assert log_messages(done.stderr) == ["send successfully ... "]
    [delivery] = server.deliveries
    message = parse_message(delivery.data)
    assert message.is_multipart() == attached
    if not attached:
        assert message.get_content() == "hello\r\n"


def test_huge_regular_file_is_never_held_and_meets_the_size_limit(postwick, mail_server, sparse_file):
    # Read while sending, the 8 TiB file costs no memory; its size is known
    # before connecting, and the server's declared limit refuses it before
    # the password or the envelope is sent.
    server = mail_server(tls="implicit", size_limit=32 << 20)
    postwick.configure(f"localhost:{server.port}")

    done = postwick.run("-r", "ann@example.net", "-t", "hello", "-a", str(sparse_file), prefix=UNDER_LIMIT)

    assert (done.status, done.stdout) == (1, b"TO = [ann@example.net]\nSSL mode\n")
    [message] = log_messages(done.stderr)
    refused = re.fullmatch(r"Failed to send email: the message is (\d+) bytes, "
                           r"more than the 33554432 bytes the server accepts", message)
    assert refused, message
    full_lines, rest = divmod(8 << 40, 57)
    base64_lines = full_lines * 78 + (rest + 2) // 3 * 4 + 2
    assert base64_lines < int(refused.group(1)) < base64_lines + 2000
    assert server.command_lines() == ["EHLO localhost", "QUIT"]
    assert server.deliveries == []


def test_configuration_that_cannot_be_held_is_a_load_error(install):
    program = install()
    (program.parent / "postwick.ini").symlink_to("/dev/zero")

    done = run([program, "-r", "ann@example.net"], prefix=UNDER_LIMIT)

    assert (done.status, done.stdout) == (1, b"")
    assert log_messages(done.stderr) == ["Fail to read config file: out of memory"]
