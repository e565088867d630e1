"""The README and the man page as a reader sees them, for tests that try
their examples: the README's Markdown source, the man page as formatted by
mandoc, and the man page's list entries with roff's escapes undone."""

import os
import re
import shutil
import subprocess

import pytest

SOURCE_DIR = os.environ.get("POSTWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE_DIR, "README.md")
MANPAGE = os.path.join(SOURCE_DIR, "doc", "postwick.1")
ROFF_ESCAPES = {r"\(dq": '"', r"\(aq": "'", r"\(ga": "`", r"\e": "\\", r"\&": ""}


def readme():
    with open(README, encoding="utf-8") as text:
        return text.read()


def manpage():
    """The man page formatted for a terminal, without bold or underlining."""
    if shutil.which("mandoc") is None:
        pytest.skip("mandoc is not installed (Debian package mandoc)")
    formatted = subprocess.run(["mandoc", "-T", "utf8", "-O", "width=100", MANPAGE],
                               capture_output=True, text=True, check=True)
    return re.sub(".\b", "", formatted.stdout)


def manpage_list_tags():
    """The tags of the man page's .It lines, as text."""
    with open(MANPAGE, encoding="utf-8") as page:
        source = page.read()
    tags = re.findall(r"^\.It (.*)$", source, re.MULTILINE)
    for escape, character in ROFF_ESCAPES.items():
        tags = [tag.replace(escape, character) for tag in tags]
    return tags


def assert_shown(block, text, where):
    """`block` stands in `text` as consecutive lines, indentation aside."""
    lines = [line.strip() for line in block.strip("\n").split("\n")]
    shown = [line.strip() for line in text.split("\n")]
    for start in range(len(shown) - len(lines) + 1):
        if shown[start:start + len(lines)] == lines:
            return
    raise AssertionError(f"{where} does not show:\n{block}")


def with_server(config, server):
    """The configuration block with its SMTP_SERVER pointed at the test's server."""
    pointed, count = re.subn(r"^(SMTP_SERVER\s*=\s*)\S+", rf"\g<1>localhost:{server.port}", config,
                             flags=re.MULTILINE)
    assert count == 1, config
    return pointed
