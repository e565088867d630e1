"""The order of a run as the user sees it: the configuration is read before the
options, nothing reaches standard output before the options are accepted, and
the recipient line comes before composing and sending."""

import os

import pytest

pytest.register_assert_rewrite("delivery_support")

from delivery_support import log_messages

pytest_plugins = ["delivery_support"]


@pytest.fixture
def no_config_anywhere(postwick):
    if os.path.exists("/etc/postwick.ini"):
        pytest.skip("/etc/postwick.ini exists on this machine")
    return postwick


@pytest.mark.parametrize("args", [["-h"], ["-x"], ["-r", "a@example.net"]], ids=["help", "bad option", "send"])
def test_missing_configuration_ends_the_run_before_the_options(no_config_anywhere, args):
    done = no_config_anywhere.run(*args)

    assert (done.returncode, done.stdout) == (1, b"")
    assert log_messages(done.stderr) == [
        "Fail to read config file: open /etc/postwick.ini: no such file or directory"]


@pytest.mark.parametrize("args, status, first_line", [
    (["-help=yes"], 0, None),
    (["-r", "a@example.net", "--x=1"], 2, "flag provided but not defined: -x"),
], ids=["help", "undefined option"])
def test_options_end_the_run_before_anything_is_printed(postwick, args, status, first_line):
    postwick.configure("localhost:1")

    done = postwick.run(*args)

    assert (done.returncode, done.stdout) == (status, b"")
    lines = done.stderr.decode().splitlines()
    if first_line:
        assert lines.pop(0) == first_line
    assert lines[0] == f"Usage of {postwick.program}:" and len(lines) == 9


def test_recipient_line_comes_first_even_when_sending_fails(postwick):
    postwick.configure("localhost")

    done = postwick.run("-s", "no recipients")

    assert (done.returncode, done.stdout) == (1, b"TO = []\n")
    assert log_messages(done.stderr) == ['Failed to send email: SMTP_SERVER "localhost" is not of the form host:port']
