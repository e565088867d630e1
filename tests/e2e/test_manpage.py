"""The man page is clean for both of Debian's formatters and documents what
the program actually offers: every option of its usage text and every key of
the example configuration, which the program itself must accept."""

import os
import re
import shutil
import subprocess

import pytest

SOURCE_DIR = os.environ.get("POSTWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MANPAGE = os.path.join(SOURCE_DIR, "doc", "postwick.1")
EXAMPLE = os.path.join(SOURCE_DIR, "doc", "postwick.ini.example")
README = os.path.join(SOURCE_DIR, "README.md")


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed (Debian package {'mandoc' if tool == 'mandoc' else 'man-db'})")


def test_mandoc_lint_reports_nothing():
    need("mandoc")
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", MANPAGE], capture_output=True, text=True)
    assert (lint.returncode, lint.stdout + lint.stderr) == (0, "")


def test_man_formats_without_warnings():
    need("man")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    formatted = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", MANPAGE],
                               capture_output=True, text=True, env=env)
    assert formatted.returncode == 0
    assert formatted.stderr == ""
    assert formatted.stdout, "man produced no output"
    # groff 1.22 would head it "BSD General Commands Manual"; the footer names this version.
    page = subprocess.run(["man", "-E", "UTF-8", "-l", MANPAGE], capture_output=True, text=True, env=env).stdout
    header, footer = page.strip("\n").split("\n")[0], page.strip("\n").split("\n")[-1]
    assert re.fullmatch(r"POSTWICK\(1\) +General Commands Manual +POSTWICK\(1\)", header), header
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        version = re.search(r"^project\(postwick VERSION (\S+)", cmake_lists.read(), re.MULTILINE).group(1)
    assert footer.startswith(f"postwick {version} "), footer


def manpage_source():
    with open(MANPAGE, encoding="utf-8") as page:
        return page.read()


def run_beside_config(tmp_path, config_text, *args):
    """Runs the built program through a symbolic link with postwick.ini beside it."""
    link = tmp_path / "postwick"
    link.symlink_to(os.environ["POSTWICK_BIN"])
    (tmp_path / "postwick.ini").write_text(config_text)
    return subprocess.run([str(link), *args], capture_output=True, cwd=tmp_path, timeout=30)


@pytest.mark.skipif("POSTWICK_BIN" not in os.environ, reason="POSTWICK_BIN names no built program")
def test_every_option_of_the_usage_text_is_documented(tmp_path):
    helped = run_beside_config(tmp_path, "[global]\n", "-h")
    assert helped.returncode == 0, helped.stderr
    options = re.findall(rb"^  -(\w+) string$", helped.stderr, re.MULTILINE)
    assert options, helped.stderr
    source = manpage_source()
    synopsis = source[source.index(".Sh SYNOPSIS"):source.index(".Sh DESCRIPTION")]
    with open(README, encoding="utf-8") as readme:
        readme_text = readme.read()
    for option in (name.decode() for name in options):
        shown = f"\n.Fl {option} Ar " if option == "r" else f"\n.Op Fl {option} Ar "  # -r alone is required
        assert shown in synopsis, f"-{option} missing from the synopsis, or -r shown as optional"
        assert f"\n.It Fl {option} Ar " in source, f"-{option} has no entry in the option list"
        assert f"| `-{option}` " in readme_text, f"-{option} missing from the README's option table"


@pytest.mark.skipif("POSTWICK_BIN" not in os.environ, reason="POSTWICK_BIN names no built program")
def test_example_configuration_is_accepted_and_its_keys_documented(tmp_path):
    with open(EXAMPLE, encoding="utf-8") as example:
        example_text = example.read()
    helped = run_beside_config(tmp_path, example_text, "-h")
    assert (helped.returncode, helped.stdout) == (0, b""), helped.stderr
    assert helped.stderr.startswith(f"Usage of {tmp_path}/postwick:\n".encode())

    keys = re.findall(r"^(\w+) *=", example_text, re.MULTILINE)
    assert sorted(keys) == ["MAIL_KEY", "SEND_MAIL", "SMTP_SERVER"]
    source = manpage_source()
    for key in keys:
        assert f"\n.It Ev {key}\n" in source, f"{key} has no entry in the man page"
