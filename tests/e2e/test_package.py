"""What `cmake --install` lays out, and the Debian package built by CPack:
it installs with dpkg, the installed program finds its configuration beside
a link and in /etc, and removing the package leaves nothing behind.

The package test changes the system's package database, so it runs only as
root, under a lock shared by every build tree on the machine, and never when
a postwick package is already installed."""

import fcntl
import os
import shutil
import subprocess

import pytest

BUILD_DIR = os.environ.get("POSTWICK_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("POSTWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALLED_FILES = ["bin/postwick", "share/man/man1/postwick.1", "share/doc/postwick/postwick.ini.example"]
LOCK_PATH = os.path.join("/run/lock" if os.path.isdir("/run/lock") else "/tmp", "postwick-package-test.lock")

needs_build_dir = pytest.mark.skipif(
    not os.path.isfile(os.path.join(BUILD_DIR, "CMakeCache.txt")),
    reason="POSTWICK_BUILD_DIR names no configured build tree")


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


@needs_build_dir
def test_install_lays_out_program_manual_and_example(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
                   check=True, capture_output=True)
    for relative in INSTALLED_FILES:
        assert (prefix / relative).is_file(), relative
    assert os.access(prefix / "bin/postwick", os.X_OK)
    with open(os.path.join(SOURCE_DIR, "doc", "postwick.ini.example"), "rb") as example:
        assert (prefix / INSTALLED_FILES[2]).read_bytes() == example.read()


def run(*command, **options):
    return subprocess.run(list(command), capture_output=True, timeout=300, **options)


def package_installed():
    status = run("dpkg-query", "-W", "-f=${Status}", "postwick")
    return status.returncode == 0 and b"installed" in status.stdout.split()[-1:]


def skip_unless_package_test_can_run():
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    for tool in ("dpkg", "dpkg-deb", "cpack", "unshare"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not available")
    if cache_value("POSTWICK_SANITIZE") == "ON":
        pytest.skip("the package is tried from the release build; this is the sanitizer build")


def build_package(out_dir):
    built = run("cpack", "-G", "DEB", "-B", str(out_dir), "--config",
                os.path.join(BUILD_DIR, "CPackConfig.cmake"))
    assert built.returncode == 0, built.stdout + built.stderr
    packages = sorted(out_dir.glob("postwick_*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


# Runs a command in a private mount namespace in which /etc is an overlay
# holding the given postwick.ini (its upper layer on a tmpfs mounted over the
# scratch directory), so the system's /etc is never touched.
IN_PRIVATE_ETC = r"""
set -e
scratch=$2
mount -t tmpfs scratch "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay etc -o lowerdir=/etc,upperdir="$scratch/upper",workdir="$scratch/work" /etc
cp "$1" /etc/postwick.ini
cd "$3"
shift 3
"$@"
"""


def run_with_private_etc(config, scratch, cwd, *command, env=None):
    scratch.mkdir(exist_ok=True)
    return run("unshare", "-m", "sh", "-c", IN_PRIVATE_ETC, "sh", str(config), str(scratch), str(cwd), *command,
               env=env)


@needs_build_dir
def test_debian_package_installs_runs_and_removes(tmp_path):
    skip_unless_package_test_can_run()
    with open(LOCK_PATH, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if package_installed():
            pytest.skip("a postwick package is installed on this machine; not touching it")
        deb = build_package(tmp_path)

        fields = run("dpkg-deb", "-f", str(deb), "Package", "Depends").stdout.decode()
        assert "Package: postwick\n" in fields
        assert "libssl3" in fields, fields

        installed = run("dpkg", "-i", str(deb))
        try:
            assert installed.returncode == 0, installed.stdout + installed.stderr
            check_installed_program(tmp_path)
        finally:
            removed = run("dpkg", "-r", "postwick")
        assert removed.returncode == 0, removed.stdout + removed.stderr
        assert not package_installed()
        for relative in INSTALLED_FILES:
            assert not os.path.lexists(os.path.join("/usr", relative)), relative
        assert not os.path.lexists("/usr/share/doc/postwick")


def check_installed_program(tmp_path):
    for relative in INSTALLED_FILES:
        assert os.path.isfile(os.path.join("/usr", relative)), relative
    listed = run("dpkg", "-L", "postwick").stdout.decode().split("\n")
    assert "/usr/bin/postwick" in listed
    example = "/usr/share/doc/postwick/postwick.ini.example"

    # Beside a link: the configuration next to the link is read.
    home = tmp_path / "home"
    home.mkdir()
    (home / "postwick").symlink_to("/usr/bin/postwick")
    shutil.copy(example, home / "postwick.ini")
    helped = run(str(home / "postwick"), "-h", cwd=tmp_path)
    assert (helped.returncode, helped.stdout) == (0, b""), helped.stderr
    assert helped.stderr.startswith(f"Usage of {home}/postwick:\n".encode())

    if os.path.lexists("/usr/bin/postwick.ini"):
        return  # the /etc fallback cannot be seen past a file beside the installed program
    # By its installed path, and by a bare name through PATH from a directory
    # whose postwick.ini would fail to load: both read /etc/postwick.ini.
    stray = tmp_path / "stray"
    stray.mkdir()
    (stray / "postwick.ini").mkdir()
    env = dict(os.environ, PATH="/usr/bin:/bin")
    for argv0 in ("/usr/bin/postwick", "postwick"):
        helped = run_with_private_etc(example, tmp_path / "scratch", stray, argv0, "-h", env=env)
        if helped.returncode != 0 and b"mount" in helped.stderr and b"Usage of" not in helped.stderr:
            pytest.skip("no private mount namespace here: " + helped.stderr.decode(errors="replace"))
        assert (helped.returncode, helped.stdout) == (0, b""), helped.stderr
        assert helped.stderr.startswith(f"Usage of {argv0}:\n".encode())
