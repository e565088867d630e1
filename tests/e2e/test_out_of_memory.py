"""Input too big for memory, under an address-space limit (prlimit --as) that
leaves a normal run room: an attachment that cannot be held is left out like
one that cannot be read, a configuration that cannot be held is a load error,
and nothing ever ends in an abort."""

import os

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
    ("sparse 8 TiB file", False),
])
def test_attachment_that_cannot_be_held_is_left_out(postwick, mail_server, tmp_path, request, attachment, attached):
    server = mail_server(tls="implicit")
    postwick.configure(f"localhost:{server.port}")
    path = {"small file": tmp_path / "notes.txt", "/dev/zero": "/dev/zero"}.get(attachment)
    if attachment == "small file":
        path.write_bytes(b"x" * 100_000)
    elif path is None:
        path = request.getfixturevalue("sparse_file")

    done = postwick.run("-r", "ann@example.net", "-t", "hello", "-a", str(path), prefix=UNDER_LIMIT)

    assert (done.status, done.stdout) == (0, b"TO = [ann@example.net]\nSSL mode\n")
    assert log_messages(done.stderr) == ["send successfully ... "]
    [delivery] = server.deliveries
    message = parse_message(delivery.data)
    assert message.is_multipart() == attached
    if not attached:
        assert message.get_content() == "hello\r\n"


def test_configuration_that_cannot_be_held_is_a_load_error(install):
    program = install()
    (program.parent / "postwick.ini").symlink_to("/dev/zero")

    done = run([program, "-r", "ann@example.net"], prefix=UNDER_LIMIT)

    assert (done.status, done.stdout) == (1, b"")
    assert log_messages(done.stderr) == ["Fail to read config file: out of memory"]
