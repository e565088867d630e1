"""The order of a run as the user sees it: the configuration is read before the
options, and the recipient line is written before composing and sending."""

import pytest

pytest.register_assert_rewrite("delivery_support")

from delivery_support import log_messages

pytest_plugins = ["delivery_support"]


def test_missing_configuration_ends_even_a_complete_send_request(postwick, private_etc):
    postwick.configure(None)

    done = postwick.run("-r", "a@example.net", "-s", "never composed", prefix=private_etc(None))

    assert (done.status, done.stdout) == (1, b"")
    assert log_messages(done.stderr) == [
        "Fail to read config file: open /etc/postwick.ini: no such file or directory"]


def test_option_error_after_the_recipients_prints_nothing(postwick):
    postwick.configure("localhost:1")

    done = postwick.run("-r", "a@example.net", "--x=1")

    assert (done.status, done.stdout) == (2, b"")
    assert done.stderr.decode().splitlines()[0] == "flag provided but not defined: -x"


def test_recipient_line_comes_first_even_when_sending_fails(postwick):
    postwick.configure("localhost")

    done = postwick.run("-s", "no recipients")

    assert (done.status, done.stdout) == (1, b"TO = []\n")
    assert log_messages(done.stderr) == ['Failed to send email: SMTP_SERVER "localhost" is not of the form host:port']
