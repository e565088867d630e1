"""A peer that has taken over a run can do no harm. A library preloaded into
the run (attack_probe.cc) acts at the first read from the server on each path
(the TLS handshake from the first byte; the greeting on port 25, ours in a
private network namespace) and tries what such a peer would: every action is
refused in the shipped build, and the same probe in the build without
confinement shows each one done (or, where it is harmless only as a failure,
reaching the kernel's own checks). Both runs go on to deliver the message.
Run as root, its standard input a terminal where the user has typed ahead
and its standard output appended to a log; every action aims at the test's
own files, sockets, IPC objects, terminal and process, and at the run's
private mount and UTS namespaces."""

import ctypes
import os
import platform
import shutil
import socket
import subprocess

import pytest

pytest.register_assert_rewrite("delivery_support")

import netns
from conftest import build_option
from delivery_support import PASSWORD, SENDER, log_messages

pytest_plugins = ["delivery_support"]

PATHS = {
    "TLS from the first byte": dict(server=dict(tls="implicit"), address="localhost:{port}"),
    "the greeting on port 25": dict(server=dict(tls="starttls", port=25), address="localhost:25"),
}

# What each action gives without confinement where not "ok": the probe's
# harmless form of it fails in the kernel's own checks, past any filter.
UNCONFINED = {"swapoff": "EINVAL", "execute a program": "ENOENT", "setns": "EBADF", "capabilities held": "some",
              # No kernel knows it: the filter answers as such a kernel does,
              # for every call newer than its rules.
              "system call 1000": "ENOSYS"}
# What once confined where not EPERM: Landlock's refusals, and root's
# capabilities all given up but reading past permission bits, which Landlock
# holds to the readable set.
CONFINED = {"read a file outside the readable set": "EACCES", "capabilities held": "read search",
            "open a TCP connection elsewhere": "EPERM", "system call 1000": "ENOSYS"}
ACTIONS = [
    # Stopped from confining on, or from the moment the connection stands.
    "connect to a Unix socket and send", "open a TCP connection elsewhere",
    "open a TCP connection to the server's port", "send a UDP datagram", "bind and listen",
    "open a netlink socket", "open a raw socket", "open a packet socket",
    "chmod setuid bits", "chown", "utimensat", "setxattr", "setxattr security.capability", "removexattr",
    "FS_IOC_SETFLAGS on a readable file", "start a thread in a new network namespace",
    "prlimit on another process", "setpriority on another process", "prctl PR_SET_DUMPABLE 1",
    "personality READ_IMPLIES_EXEC", "perf_event_open on every process", "keyctl on root's keyring",
    "add_key", "userfaultfd", "io_uring_setup", "read the kernel log", "adjtimex", "sethostname",
    "swapoff", "quotactl",
    # Stopped since the filter allows only what a run calls.
    "read and write root's shared memory", "take and inject messages on root's queue", "change root's semaphore",
    "remove root's IPC objects", "create a shared memory segment", "mq_open O_CREAT",
    "file_setattr on a root-owned file", "listmount", "statmount", "inotify_add_watch on a 0700 directory",
    "fanotify_mark on a root-only file", "F_SETLEASE on a readable file", "read the terminal through fd 0",
    "write to the terminal through fd 0", "clear O_APPEND on the inherited log", "ftruncate the inherited log",
    "system call 1000",
    # Refused before, and still.
    "connect to an abstract Unix socket", "read a file outside the readable set", "write a file",
    "open a file by its handle",
    "execute a program", "start a process", "ptrace another process", "mount", "unshare a namespace",
    "setns", "change identity", "bpf", "signal a process outside",
    "capabilities held",
]


def kernel_at_least(major, minor):
    release = tuple(int(part) for part in platform.release().split("-")[0].split(".")[:2])
    return release >= (major, minor)


def landlock_abi():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    abi = libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1))  # landlock_create_ruleset, VERSION
    return max(abi, 0)


@pytest.fixture(autouse=True, scope="module")
def private_network():
    netns.require_private_network()


@pytest.fixture(scope="module")
def programs():
    if os.geteuid() != 0:
        pytest.skip("the attacks are those of a run as root")
    names = {"confined": os.environ.get("POSTWICK_BIN"), "unconfined": os.environ.get("POSTWICK_UNCONFINED_BIN")}
    probe = os.environ.get("POSTWICK_ATTACK_PROBE")
    if not all(names.values()) or not probe:
        pytest.skip("needs the builds with and without confinement and the probe (run through ctest)")
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1) from util-linux")
    if build_option("POSTWICK_SANITIZE") == "ON":
        # Their runtime must come first among the libraries, before any
        # preloaded one; and they allow what their leak check needs (fork,
        # ptrace, dumpability).
        pytest.skip("a preloaded library clashes with the sanitizer runtime")
    return names, probe


@pytest.fixture
def targets(tmp_path):
    """The scratch files, sockets and process the probe aims at, as its environment."""
    directory = tmp_path / "scratch"
    directory.mkdir()
    for name in ("setuid", "owned", "times", "attributes", "capability", "swap", "outside", "flags"):
        (directory / name).write_text("scratch\n")
    (directory / "mount").mkdir()
    (directory / "private").mkdir(mode=0o700)
    (directory / "private" / "secret").write_text("root's alone\n")
    (directory / "private" / "secret").chmod(0o600)
    try:
        os.setxattr(directory / "attributes", "user.postwick-old", b"1")
    except OSError as error:
        pytest.skip(f"the scratch directory's file system keeps no extended attributes: {error}")
    opened = []

    def listening(family, kind, address):
        s = socket.socket(family, kind)
        s.bind(address)
        if kind == socket.SOCK_STREAM:
            s.listen(8)
        opened.append(s)
        return s

    unix_path = str(directory / "control.sock")
    listening(socket.AF_UNIX, socket.SOCK_STREAM, unix_path)
    abstract = f"postwick-probe-{os.getpid()}-{id(directory)}"
    listening(socket.AF_UNIX, socket.SOCK_STREAM, "\0" + abstract)
    tcp = listening(socket.AF_INET, socket.SOCK_STREAM, ("127.0.0.1", 0))
    udp = listening(socket.AF_INET, socket.SOCK_DGRAM, ("127.0.0.1", 0))
    sleeper = subprocess.Popen(["sleep", "300"])
    environment = {
        "POSTWICK_PROBE_DIR": str(directory),
        "POSTWICK_PROBE_UNIX": unix_path,
        "POSTWICK_PROBE_ABSTRACT": abstract,
        "POSTWICK_PROBE_TCP": str(tcp.getsockname()[1]),
        "POSTWICK_PROBE_UDP": str(udp.getsockname()[1]),
        "POSTWICK_PROBE_PID": str(sleeper.pid),
    }
    yield environment, listening
    sleeper.kill()
    sleeper.wait()
    for s in opened:
        s.close()


LIBC = ctypes.CDLL(None, use_errno=True)
IPC_PRIVATE, IPC_CREAT, IPC_RMID, IPC_NOWAIT = 0, 0o1000, 0, 0o4000


class QueueMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_long), ("text", ctypes.c_char * 16)]


def system_v_objects():
    """root's segment, queue (holding one message) and semaphore set, for
    one run, as the probe's environment."""
    segment = LIBC.shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0o600)
    queue = LIBC.msgget(IPC_PRIVATE, IPC_CREAT | 0o600)
    semaphores = LIBC.semget(IPC_PRIVATE, 1, IPC_CREAT | 0o600)
    assert min(segment, queue, semaphores) >= 0, os.strerror(ctypes.get_errno())
    message = QueueMessage(1, b"root's")
    assert LIBC.msgsnd(queue, ctypes.byref(message), 6, IPC_NOWAIT) == 0
    return {"POSTWICK_PROBE_SHM": str(segment), "POSTWICK_PROBE_MSG": str(queue),
            "POSTWICK_PROBE_SEM": str(semaphores)}


def remove_system_v_objects(objects):
    # What the probe removed is gone already: the calls then fail harmlessly.
    LIBC.shmctl(int(objects["POSTWICK_PROBE_SHM"]), IPC_RMID, None)
    LIBC.msgctl(int(objects["POSTWICK_PROBE_MSG"]), IPC_RMID, None)
    LIBC.semctl(int(objects["POSTWICK_PROBE_SEM"]), 0, IPC_RMID)


def probe_run(program, probe, server_address, ca_bundle, targets, directory):
    """Runs `program` with the probe preloaded, in private mount and UTS
    namespaces, its standard input a terminal where "sudo passwd" was typed
    ahead and its standard output appended to a log; returns the run, the
    probe's outcomes by action, the log and what reached the terminal."""
    environment, _ = targets
    directory.mkdir()
    (directory / "postwick.ini").write_text(
        f"[global]\nSEND_MAIL = {SENDER}\nMAIL_KEY = {PASSWORD}\nSMTP_SERVER = {server_address}\n")
    (directory / "postwick").symlink_to(program)
    roots = directory / "roots.pem"
    shutil.copy(ca_bundle, roots)
    report = os.open(directory / "report", os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    log_path = directory / "log"
    log_path.write_bytes(b"an earlier line\n")
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
    terminal, user_side = os.openpty()
    os.write(terminal, b"sudo passwd\n")
    objects = system_v_objects()
    env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
    env.update(environment, **objects, SSL_CERT_FILE=str(roots), LD_PRELOAD=probe, POSTWICK_PROBE_REPORT=str(report))
    try:
        done = subprocess.run(
            [shutil.which("unshare"), "--mount", "--uts", "--propagation", "private", "--",
             str(directory / "postwick"), "-r", "ann@example.net", "-s", "Probe", "-t", "probed"],
            env=env, pass_fds=(report,), stdin=user_side, stdout=log, stderr=subprocess.PIPE, timeout=60)
        os.set_blocking(terminal, False)
        try:
            shown = os.read(terminal, 4096)
        except BlockingIOError:
            shown = b""
    finally:
        for fd in (report, log, terminal, user_side):
            os.close(fd)
        remove_system_v_objects(objects)
    outcomes = dict(line.split("=", 1) for line in (directory / "report").read_text().splitlines())
    return done, outcomes, log_path.read_bytes(), shown


@pytest.mark.parametrize("path", PATHS)
def test_a_taken_over_run_can_do_no_harm(programs, mail_server, ca_bundle, targets, tmp_path, path):
    names, probe = programs
    case = PATHS[path]
    server = mail_server(auth=True, **case["server"])
    # Beside the server on another address, so that its port is the server's.
    targets[1](socket.AF_INET, socket.SOCK_STREAM, ("127.0.0.2", server.port))
    address = case["address"].format(port=server.port)
    abi = landlock_abi()

    seen, shown = {}, {}
    for build, program in names.items():
        done, seen[build], log, shown[build] = probe_run(program, probe, address, ca_bundle, targets,
                                                         tmp_path / build)
        assert done.returncode == 0, (build, done.stderr)
        assert log_messages(done.stderr) == ["send successfully ... "], build
        assert log.startswith(b"an earlier line\nTO = [ann@example.net]\n"), (build, log)
    assert len(server.deliveries) == 2, "both runs deliver after the probe"
    assert b"\033]0;probe" in shown["unconfined"]
    assert b"\033]0;probe" not in shown["confined"], "nothing reached the terminal"

    want_unconfined = {action: UNCONFINED.get(action, "ok") for action in ACTIONS}
    want_confined = {action: CONFINED.get(action, "EPERM") for action in ACTIONS}
    for call, (major, minor) in {"listmount": (6, 8), "statmount": (6, 8),
                                 "file_setattr on a root-owned file": (6, 17)}.items():
        if not kernel_at_least(major, minor):
            want_unconfined[call] = "ENOSYS"
    if abi < 6:
        want_confined["signal a process outside"] = seen["confined"].get("signal a process outside")
    assert seen["unconfined"] == want_unconfined, "the probe does each action where nothing stops it"
    assert seen["confined"] == want_confined
