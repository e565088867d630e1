"""What `cmake --install` lays out, and the Debian package built from debian/
with dpkg-buildpackage: lintian finds nothing to warn about, it installs with
dpkg, the installed program finds its configuration beside a link and in /etc,
and removing the package leaves nothing behind.

The package test changes the system's package database, so it runs only as
root, under a lock shared by every build tree on the machine, and never when
a postwick package is already installed. It builds from a copy of the source,
so the tree under test is left as it was."""

import fcntl
import os
import re
import shutil
import subprocess

import pytest

pytest.register_assert_rewrite("docs")

import docs
from conftest import build_option

BUILD_DIR = os.environ.get("POSTWICK_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("POSTWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# Every file installed, each named in the README's install section.
INSTALLED_FILES = ["bin/postwick", "share/man/man1/postwick.1", "share/doc/postwick/postwick.ini.example",
                   "share/doc/postwick/README.md", "share/doc/postwick/LICENSE"]
PACKAGED_FILES = ["bin/postwick", "share/man/man1/postwick.1.gz", "share/doc/postwick/postwick.ini.example",
                  "share/doc/postwick/README.md.gz", "share/doc/postwick/copyright", "share/doc/postwick/changelog.gz"]
LOCK_PATH = os.path.join("/run/lock" if os.path.isdir("/run/lock") else "/tmp", "postwick-package-test.lock")
# The programs the package test runs, and the Debian packages they come from.
PACKAGE_TOOLS = {"dpkg": "dpkg", "dpkg-deb": "dpkg", "dpkg-buildpackage": "dpkg-dev", "dh": "debhelper",
                 "lintian": "lintian", "readelf": "binutils", "unshare": "util-linux"}

needs_build_dir = pytest.mark.skipif(
    not os.path.isfile(os.path.join(BUILD_DIR, "CMakeCache.txt")),
    reason="POSTWICK_BUILD_DIR names no configured build tree")


@needs_build_dir
def test_install_lays_out_program_manual_and_example(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
                   check=True, capture_output=True)
    installed = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if not path.is_dir())
    assert installed == sorted(INSTALLED_FILES)
    install_section = docs.readme().split("## Install\n")[1].split("\n## ")[0]
    for relative in INSTALLED_FILES:
        assert relative in install_section, f"the README's install comment omits {relative}"
    assert os.access(prefix / "bin/postwick", os.X_OK)
    with open(os.path.join(SOURCE_DIR, "doc", "postwick.ini.example"), "rb") as example:
        assert (prefix / INSTALLED_FILES[2]).read_bytes() == example.read()


# The README's first-run recipes for what cmake --install lays out, tried in
# a private mount namespace where /usr/local is an empty tmpfs and /etc an
# overlay, so neither of this machine's is touched.
UNDER_USR_LOCAL = r"""
set -e
build=$1 scratch=$2 recipe=$3 etc_line=$4
mount -t tmpfs scratch "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/home"
mount -t overlay etc -o lowerdir=/etc,upperdir="$scratch/upper",workdir="$scratch/work" /etc
mount -t tmpfs usr-local /usr/local
cmake --install "$build" --prefix /usr/local >/dev/null
export HOME="$scratch/home" EDITOR=true
sh -ec "$recipe"
[ "$(stat -c %a "$HOME/mail/postwick.ini")" = 600 ]
"$HOME/mail/postwick" -h 2>"$scratch/usage" && head -1 "$scratch/usage"
sh -ec "$etc_line"
[ "$(stat -c %a /etc/postwick.ini)" = 600 ]
/usr/local/bin/postwick -h 2>"$scratch/usage" && head -1 "$scratch/usage"
"""


@needs_build_dir
def test_first_run_recipes_after_cmake_install(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a private /usr/local and /etc need root")
    recipe = under_usr_local(README_LINK_RECIPE)
    etc_line = README_ETC_LINES["/usr/local"] + "\n" + README_ETC_EDIT + "\n"
    docs.assert_shown(recipe, docs.readme(), "README")
    docs.assert_shown(etc_line, docs.readme(), "README")
    docs.assert_shown(under_usr_local(MANPAGE_ETC_RECIPE), docs.manpage(), "man page")
    etc_line += under_usr_local(MANPAGE_ETC_RECIPE)
    (tmp_path / "scratch").mkdir()
    tried = run("unshare", "-m", "--propagation", "private", "sh", "-c", UNDER_USR_LOCAL, "sh", BUILD_DIR,
                str(tmp_path / "scratch"), recipe, etc_line)
    assert tried.returncode == 0, tried.stderr
    home = tmp_path / "scratch" / "home"
    assert tried.stdout.decode() == f"Usage of {home}/mail/postwick:\nUsage of /usr/local/bin/postwick:\n"


def run(*command, timeout=300, **options):
    return subprocess.run(list(command), capture_output=True, timeout=timeout, **options)


def package_installed():
    status = run("dpkg-query", "-W", "-f=${Status}", "postwick")
    return status.returncode == 0 and b"installed" in status.stdout.split()[-1:]


def skip_unless_package_test_can_run():
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if build_option("POSTWICK_SANITIZE") == "ON":
        pytest.skip("the package is tried once, from the release tree's run; this is the sanitizer build")
    missing = [f"{tool} (Debian package {package})" for tool, package in PACKAGE_TOOLS.items()
               if shutil.which(tool) is None]
    assert not missing, "the install lists in scripts/lib/packages.sh lack " + ", ".join(missing)


# What a build of the source tree leaves behind, and is therefore not copied.
def _not_source(directory, names):
    relative = os.path.relpath(directory, SOURCE_DIR)
    skipped = {name for name in names if name in ("__pycache__", ".pytest_cache") or name.endswith(".pyc")}
    if relative == ".":
        skipped |= {name for name in names if name in (".git", "build") or name.startswith("obj-")}
    elif relative == "debian":
        skipped |= {name for name in names
                    if name in (".debhelper", "postwick", "tmp", "files", "debhelper-build-stamp")
                    or name.endswith(".substvars")}
    return skipped


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        return re.search(r"^project\(postwick VERSION (\S+)", cmake_lists.read(), re.MULTILINE).group(1)


def build_package(out_dir):
    source = out_dir / "postwick"
    shutil.copytree(SOURCE_DIR, source, symlinks=True, ignore=_not_source)
    env = dict(os.environ, DEB_BUILD_OPTIONS=f"nocheck noautodbgsym parallel={min(os.cpu_count() or 1, 8)}")
    built = run("dpkg-buildpackage", "-b", "--no-sign", cwd=source, env=env, timeout=1200)
    assert built.returncode == 0, (built.stdout + built.stderr)[-20000:]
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
install -m 600 "$1" /etc/postwick.ini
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

        fields = run("dpkg-deb", "-f", str(deb), "Package", "Version", "Depends").stdout.decode()
        assert f"Package: postwick\nVersion: {project_version()}\n" in fields, "debian/changelog lags CMakeLists.txt"
        assert "libssl3" in fields, fields
        packaged = run("dpkg-deb", "-c", str(deb)).stdout.decode().split("\n")
        assert sorted(line.split()[-1][len("./usr/"):] for line in packaged if line.startswith("-")) == \
            sorted(PACKAGED_FILES)
        install_section = docs.readme().split("## Install\n")[1].split("\n## ")[0]
        for relative in PACKAGED_FILES:
            assert os.path.basename(relative) in install_section, f"the README omits {relative} from the package"
        check_lintian(deb)
        check_binary(deb, tmp_path / "unpacked")

        # As the README installs it: apt brings what the package depends on.
        installed = run("apt-get", "install", "-y", "--no-install-recommends", str(deb),
                        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        try:
            assert installed.returncode == 0, installed.stdout + installed.stderr
            check_installed_program(tmp_path)
        finally:
            removed = run("dpkg", "-r", "postwick")
        assert removed.returncode == 0, removed.stdout + removed.stderr
        assert not package_installed()
        for relative in PACKAGED_FILES:
            assert not os.path.lexists(os.path.join("/usr", relative)), relative
        assert not os.path.lexists("/usr/share/doc/postwick")


def check_lintian(deb):
    # Informational tags are shown too, so the hardening and stripping tags,
    # which are only informational, can be checked as well.
    checked = run("lintian", "--info", "--display-info", "--fail-on", "error,warning", str(deb))
    report = checked.stdout.decode(errors="replace")
    assert checked.returncode == 0, report + checked.stderr.decode(errors="replace")
    assert not re.findall(r"^[EW]: .*$", report, re.MULTILINE), report
    assert not re.findall(r"^I: \S+ (hardening-\S+|binary-has-unneeded-section).*$", report, re.MULTILINE), report


def check_binary(deb, unpacked):
    assert run("dpkg-deb", "-x", str(deb), str(unpacked)).returncode == 0
    sections = run("readelf", "-S", "-W", str(unpacked / "usr/bin/postwick")).stdout.decode()
    assert ".text" in sections and ".comment" not in sections, sections
    dynamic = run("readelf", "-d", "-W", str(unpacked / "usr/bin/postwick")).stdout.decode()
    assert re.search(r"FLAGS_1\).*\bNOW\b.*\bPIE\b", dynamic), dynamic


README_LINK_RECIPE = """\
mkdir -p ~/mail && ln -s /usr/bin/postwick ~/mail/postwick
install -m 600 /usr/share/doc/postwick/postwick.ini.example ~/mail/postwick.ini
"${EDITOR:-vi}" ~/mail/postwick.ini
"""
README_ETC_LINES = {  # the package's line and cmake --install's, each followed by the editor's line
    "/usr": "install -m 600 /usr/share/doc/postwick/postwick.ini.example /etc/postwick.ini",
    "/usr/local": "install -m 600 /usr/local/share/doc/postwick/postwick.ini.example /etc/postwick.ini",
}
README_ETC_EDIT = '"${EDITOR:-vi}" /etc/postwick.ini'
MANPAGE_ETC_RECIPE = """\
install -m 600 /usr/share/doc/postwick/postwick.ini.example \\
    /etc/postwick.ini
"${EDITOR:-vi}" /etc/postwick.ini
"""


def under_usr_local(recipe):
    return recipe.replace("/usr/bin/", "/usr/local/bin/").replace("/usr/share/", "/usr/local/share/")

MANPAGE_LINK_RECIPE = """\
mkdir -p ~/mail && ln -s /usr/bin/postwick ~/mail/postwick
cp /usr/share/doc/postwick/postwick.ini.example ~/mail/postwick.ini
chmod 600 ~/mail/postwick.ini
"""


def check_installed_program(tmp_path):
    for relative in PACKAGED_FILES:
        assert os.path.isfile(os.path.join("/usr", relative)), relative
    listed = run("dpkg", "-L", "postwick").stdout.decode().split("\n")
    assert "/usr/bin/postwick" in listed
    example = "/usr/share/doc/postwick/postwick.ini.example"

    # Beside a link, set up as the README and the man page show it: the
    # configuration next to the link is read.
    for name, recipe, shown_in in (("readme", README_LINK_RECIPE, docs.readme()),
                                   ("manpage", MANPAGE_LINK_RECIPE, docs.manpage())):
        docs.assert_shown(recipe, shown_in, name)
        home = tmp_path / name
        home.mkdir()
        made = run("sh", "-ec", recipe, env=dict(os.environ, HOME=str(home), EDITOR="true"))
        assert made.returncode == 0, made.stderr
        assert (home / "mail/postwick.ini").stat().st_mode & 0o777 == 0o600
        helped = run(str(home / "mail/postwick"), "-h", cwd=tmp_path)
        assert (helped.returncode, helped.stdout) == (0, b""), helped.stderr
        assert helped.stderr.startswith(f"Usage of {home}/mail/postwick:\n".encode())

    # The /etc recipes for the package, each in a private /etc.
    for name, etc_recipe, shown_in in (("readme", README_ETC_LINES["/usr"] + "\n" + README_ETC_EDIT + "\n",
                                        docs.readme()),
                                       ("manpage", MANPAGE_ETC_RECIPE, docs.manpage())):
        docs.assert_shown(etc_recipe, shown_in, name)
        written = run_with_private_etc(example, tmp_path / f"etc-{name}", tmp_path, "sh", "-ec",
                                       etc_recipe + "[ $(stat -c %a /etc/postwick.ini) = 600 ]",
                                       env=dict(os.environ, EDITOR="true"))
        assert written.returncode == 0, written.stderr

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
