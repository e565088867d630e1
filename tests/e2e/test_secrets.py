"""The password in a running postwick: gone from its memory once it is no
longer needed, and out of reach of core files and of other processes.

The memory scan pauses a run at the QUIT reply (the server holds its 221
back) and reads every readable mapping of the process through /proc/PID/mem,
which needs root. The port-25 case runs in a private network namespace, so
this whole module does."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

pytest.register_assert_rewrite("delivery_support")

import netns
from conftest import build_option
from delivery_support import SENDER, log_messages, plain_response

pytest_plugins = ["delivery_support"]

# A password short enough for a string's inline buffer, and a long one.
PASSWORDS = ["Kx7-q2vZ-9w", "pw-7f3a-Geheimnis-\u00e4\u00f6-" + "L" * 40]


@pytest.fixture(autouse=True, scope="module")
def private_network():
    # Before any server thread exists; the cases that need port 25 skip when
    # there is no private network.
    netns.enter_private_network()


def wait_for(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.01)


def readable_memory(pid):
    """The bytes of every readable mapping of process `pid`."""
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                yield fields[-1] if len(fields) > 5 else "[anonymous]", mem.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue  # [vvar] and the like cannot be read


def secrets_in_memory(pid, password):
    forms = {
        "password": password.encode(),
        "PLAIN initial response": b"\0" + SENDER.encode() + b"\0" + password.encode(),
        "its base64 form": plain_response(password=password).encode(),
    }
    found = []
    for region, data in readable_memory(pid):
        found += [f"{name} in {region}" for name, form in forms.items() if form in data]
    return found


@pytest.mark.skipif(os.geteuid() != 0, reason="reading another process's memory needs root")
@pytest.mark.skipif(build_option("POSTWICK_SANITIZE") == "ON",
                    reason="the sanitizer's shadow memory is too large to scan")
@pytest.mark.parametrize("password", PASSWORDS, ids=["short", "long"])
@pytest.mark.parametrize("path", ["implicit TLS", "port 25 to localhost"])
@pytest.mark.parametrize("source", ["MAIL_KEY", "MAIL_KEY_COMMAND"])
def test_password_is_nowhere_in_memory_at_the_quit_reply(postwick, mail_server, tmp_path, path, password, source):
    if path == "port 25 to localhost":
        netns.require_private_network()
    gate = threading.Event()
    port25 = path == "port 25 to localhost"
    server = mail_server(tls="none" if port25 else "implicit", port=25 if port25 else 0,
                         credentials=(SENDER, password), quit_gate=gate)
    server_address = "127.0.0.1:25" if port25 else f"localhost:{server.port}"
    if source == "MAIL_KEY":
        postwick.configure(server_address, password=password)
    else:
        # The command names a file, so that the key is in no text of the configuration.
        (tmp_path / "key").write_text(password + "\n")
        postwick.configure(server_address, password=None, extra=f"MAIL_KEY_COMMAND = cat {tmp_path / 'key'}\n")
    attachment = tmp_path / "a.bin"
    attachment.write_bytes(os.urandom(200_000))

    process = subprocess.Popen([str(postwick.program), "-r", "ann@example.net", "-t", "hello", "-a",
                                str(attachment)], env=postwick.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: "QUIT" in server.command_lines() or process.poll() is not None)
        assert process.poll() is None, process.communicate()
        found = secrets_in_memory(process.pid, password)
    finally:
        gate.set()
        stdout, stderr = process.communicate(timeout=30)

    assert found == []
    assert (process.returncode, log_messages(stderr)) == (0, ["send successfully ... "])
    assert server.deliveries[0].login == SENDER.encode()


def test_running_process_is_not_dumpable_and_leaves_no_core(postwick_bin, scratch_dir):
    # A server that accepts and never answers keeps the run waiting in the TLS
    # handshake, with the password in memory. A copy of the program, so that
    # an unprivileged user can start it from any checkout.
    directory = scratch_dir()
    directory.chmod(0o777)  # the working directory, where a core file would go
    program = directory / "postwick"
    shutil.copy(postwick_bin, program)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        (directory / "postwick.ini").write_text(
            f"[global]\nSEND_MAIL = {SENDER}\nMAIL_KEY = {PASSWORDS[0]}\n"
            f"SMTP_SERVER = 127.0.0.1:{listener.getsockname()[1]}\n")
        # The files in /proc/PID of a process that is not dumpable belong to
        # root, which shows only for a program that does not run as root.
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if os.geteuid() == 0 else []
        env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}

        def allow_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        process = subprocess.Popen([*prefix, str(program), "-r", "ann@example.net"], cwd=directory, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=allow_cores)
        try:
            listener.settimeout(20)
            connection, _ = listener.accept()
            owner = os.stat(f"/proc/{process.pid}/mem").st_uid
            process.send_signal(signal.SIGQUIT)  # dumps core unless the process is protected
            process.communicate(timeout=30)
            connection.close()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    assert owner == 0, "the process is dumpable"
    assert process.returncode == -signal.SIGQUIT
    with open("/proc/sys/kernel/core_pattern") as pattern:
        core_pattern = pattern.read().strip()
    if not core_pattern.startswith("|") and "/" not in core_pattern:
        # Cores go to the working directory here.
        assert sorted(p.name for p in directory.iterdir()) == ["postwick", "postwick.ini"]
