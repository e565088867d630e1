"""The first steps of a run, end to end: finding and loading postwick.ini,
the help request and an option error, as a user sees them."""

import os
import shutil

import pytest

from conftest import DIRECTORY, is_log_line, run, usage

CONFIG = "[global]\nSEND_MAIL = me@example.com\nMAIL_KEY = secret\nSMTP_SERVER = smtp.example.com:465\n"


def env_with_path(path: str) -> dict:
    env = dict(os.environ)
    env["PATH"] = path
    return env


def test_help_with_a_readable_configuration(install):
    link = install(CONFIG)
    result = run([link, "-h"])
    assert (result.status, result.stdout, result.stderr) == (0, b"", usage(str(link)))


def test_help_without_any_configuration(install, private_etc):
    link = install(None)
    result = run([link, "-h"], prefix=private_etc(None))
    assert (result.status, result.stdout) == (1, b"")
    assert is_log_line(result.stderr, b"Fail to read config file: open /etc/postwick.ini: no such file or directory")


def test_option_error_shows_usage(install):
    link = install(CONFIG)
    result = run([link, "-T", "x"])
    assert (result.status, result.stdout) == (2, b"")
    assert result.stderr == b"flag provided but not defined: -T\n" + usage(str(link))


@pytest.mark.parametrize("config, message", [
    pytest.param("[global]\nMAIL_KEY hunter2\n",
                 b"Fail to read config file: key-value delimiter not found: MAIL_KEY ***\n", id="no-delimiter"),
    pytest.param("[global]\nMail_Key hunter2\n",
                 b"Fail to read config file: key-value delimiter not found: Mail_Key ***\n",
                 id="no-delimiter-misspelt-key"),
    pytest.param("[global]\nMAIL_KEY =\nhunter2\n",
                 b"Fail to read config file: key-value delimiter not found: line 3\n", id="password-on-its-own-line"),
    pytest.param("[global]\nSMTP_SERVER = `smtp.example.com\n",
                 b'Fail to read config file: missing closing key quote from "`smtp.example.com\\n" to ""',
                 id="unclosed-quote"),
    pytest.param("[global]\nSMTP_SERVER = `smtp.example.com\nMAIL_KEY = hunter2",
                 b'Fail to read config file: missing closing key quote from "`smtp.example.com\\n" to "MAIL_KEY ***"',
                 id="unclosed-quote-ends-on-the-password"),
    pytest.param("[global\r\n", b"Fail to read config file: unclosed section: [global\r\n", id="unclosed-section"),
    pytest.param(DIRECTORY, b"Fail to read config file: BOM: read {dir}/postwick.ini: is a directory",
                 id="directory"),
])
def test_configuration_load_error(install, config, message):
    link = install(config)
    result = run([link, "-h"])
    assert (result.status, result.stdout) == (1, b"")
    assert is_log_line(result.stderr, message.replace(b"{dir}", str(link.parent).encode()))
    assert b"hunter2" not in result.stderr


def test_system_file_when_none_is_beside_the_program(install, private_etc):
    link = install(None)
    result = run([link, "-h"], prefix=private_etc("[from-etc\n"))
    assert (result.status, result.stdout) == (1, b"")
    assert is_log_line(result.stderr, b"Fail to read config file: unclosed section: [from-etc\n")

    readable = run([link, "-h"], prefix=private_etc(CONFIG))
    assert (readable.status, readable.stderr) == (0, usage(str(link)))


def test_bare_name_is_looked_up_through_path(install, scratch_dir, private_etc):
    link = install("[beside-the-program\n")
    elsewhere = scratch_dir()
    (elsewhere / "postwick.ini").write_text("[in-the-working-directory\n")

    found = run(["postwick", "-h"], executable=link, cwd=elsewhere,
                env=env_with_path(f"/nonexistent:{link.parent}"))
    assert found.status == 1
    assert is_log_line(found.stderr, b"Fail to read config file: unclosed section: [beside-the-program\n")

    # No PATH directory holds the program: the working directory is still not used.
    not_found = run(["postwick", "-h"], executable=link, cwd=elsewhere, env=env_with_path("/nonexistent"),
                    prefix=private_etc("[from-etc\n"))
    assert not_found.status == 1
    assert is_log_line(not_found.stderr, b"Fail to read config file: unclosed section: [from-etc\n")


def test_unreadable_configuration_as_an_unprivileged_user(install, postwick_bin, private_etc):
    link = install(CONFIG)
    (link.parent / "postwick.ini").chmod(0o600)
    # A copy, not the link: the build tree may lie in a directory that the
    # unprivileged user cannot enter (a checkout under a 0700 temporary folder).
    link.unlink()
    shutil.copy2(postwick_bin, link)
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("needs setpriv(1) from util-linux")
    nobody = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
    # A private /etc holding a good file shows that it is not tried instead.
    result = run([link, "-h"], prefix=private_etc(CONFIG) + nobody)
    assert (result.status, result.stdout) == (1, b"")
    assert is_log_line(result.stderr,
                       f"Fail to read config file: open {link.parent}/postwick.ini: permission denied".encode())
