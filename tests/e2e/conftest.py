"""Shared fixtures for running the built postwick binary end to end.

- `install(config)`: a fresh world-readable directory under /tmp holding a
  symbolic link `postwick` to the built binary and, unless `config` is None,
  `postwick.ini` beside it (text, bytes, or DIRECTORY for a directory).
- `run(argv, ...)`: runs a command, returning stdout, stderr and the status.
- `private_etc(content)`: a command prefix that runs the command in a private
  mount namespace whose /etc shows `content` as /etc/postwick.ini (None: no
  such file); the real /etc is never written. Skips unless root.
- `LOG_TIMESTAMP` / `is_log_line`: the "YYYY/MM/DD HH:MM:SS " log-line form.
- `build_option(name)`: a setting of the build tree under test (CMakeCache.txt).
"""

import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

POSTWICK_BIN = os.environ.get("POSTWICK_BIN", "")
POSTWICK_BUILD_DIR = os.environ.get("POSTWICK_BUILD_DIR", "")
LOG_TIMESTAMP = rb"[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
DIRECTORY = object()

USAGE_ENTRIES = (
    "  -a string\n    \t添加附件\n"
    "  -r string\n    \t接收者邮箱\n"
    "  -s string\n    \t主题\n"
    "  -t string\n    \t文本\n"
).encode()


def usage(program: str) -> bytes:
    """The usage text for a program invoked as `program`."""
    return f"Usage of {program}:\n".encode() + USAGE_ENTRIES


def build_option(name: str) -> str:
    """The value of `name` in the build tree's CMakeCache.txt ("" when unknown)."""
    try:
        with open(os.path.join(POSTWICK_BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def is_log_line(stderr: bytes, message: bytes) -> bool:
    """Whether `stderr` is exactly one log line with `message`."""
    ending = b"" if message.endswith(b"\n") else b"\n"
    return re.fullmatch(LOG_TIMESTAMP + re.escape(message + ending), stderr) is not None


@dataclasses.dataclass
class Run:
    stdout: bytes
    stderr: bytes
    status: int


def run(argv, *, executable=None, cwd=None, env=None, prefix=(), timeout=60) -> Run:
    """Runs argv (argv[0] exactly as given; `executable` is the file started,
    argv[0] by default), optionally behind a command `prefix`."""
    argv = [str(a) for a in argv]
    executable = str(executable or argv[0])
    if prefix:
        # The prefix ends by starting the program; os.execv keeps argv[0] as given.
        command = [*prefix, "/usr/bin/python3", "-c",
                   "import os, sys; os.execv(sys.argv[1], sys.argv[2:])", executable, *argv]
        executable = None
    else:
        command = argv
    done = subprocess.run(command, executable=executable, cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return Run(done.stdout, done.stderr, done.returncode)


@pytest.fixture
def postwick_bin() -> Path:
    if not POSTWICK_BIN:
        pytest.skip("POSTWICK_BIN is not set (run through ctest)")
    return Path(POSTWICK_BIN)


def _fresh_directory(made) -> Path:
    directory = Path(tempfile.mkdtemp(prefix="postwick-e2e-", dir="/tmp"))
    directory.chmod(0o755)  # traversable by the unprivileged user of some tests
    made.append(directory)
    return directory


def _write_config(path: Path, config) -> None:
    if config is DIRECTORY:
        path.mkdir()
    elif isinstance(config, bytes):
        path.write_bytes(config)
    else:
        path.write_text(config)


@pytest.fixture
def scratch_dir():
    """A factory of fresh world-traversable directories, removed afterwards."""
    made = []
    yield lambda: _fresh_directory(made)
    for directory in made:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def install(postwick_bin, scratch_dir):
    def install_(config=None, name="postwick") -> Path:
        directory = scratch_dir()
        link = directory / name
        link.symlink_to(postwick_bin)
        if config is not None:
            _write_config(directory / "postwick.ini", config)
        return link
    return install_


_PRIVATE_ETC = r"""
set -e
program_path=$PATH
PATH=/usr/sbin:/usr/bin:/sbin:/bin
scratch=$1 content=$2
shift 2
mount -t tmpfs postwick-etc "$scratch"
mkdir "$scratch/upper" "$scratch/work"
if [ -n "$content" ]; then cp "$content" "$scratch/upper/postwick.ini"
else mknod "$scratch/upper/postwick.ini" c 0 0; fi
mount -t overlay postwick-etc -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
PATH=$program_path
exec "$@"
"""


@pytest.fixture
def private_etc(scratch_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the run a private /etc (unshare -m, overlay mount)")
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("needs unshare(1) from util-linux")

    def private_etc_(content=None) -> list:
        directory = scratch_dir()
        content_file = ""
        if content is not None:
            content_file = directory / "etc-postwick.ini"
            _write_config(content_file, content)
        mount_point = directory / "mnt"
        mount_point.mkdir()
        # Absolute paths: the command may run with a PATH of the test's own.
        return [unshare, "--mount", "--propagation", "private", "--",
                "/bin/sh", "-c", _PRIVATE_ETC, "sh", str(mount_point), str(content_file)]
    return private_etc_
