"""Private network namespaces for tests that need port 25.

`enter_private_network()` moves this process (its calling thread, and every
thread and child process started afterwards) into a fresh network namespace
with only the loopback interface, brought up. As root it unshares the network
namespace alone; otherwise it tries a user namespace that maps the caller to
root inside it. A server on port 25 there never meets a mail server of the
machine. Call it before any other thread exists.
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys
import threading

import pytest

_CLONE_NEWUSER = 0x10000000
_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1

_state = {"entered": False, "reason": None}


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        return os.strerror(ctypes.get_errno())
    return None


def _map_to_root(uid, gid):
    with open("/proc/self/setgroups", "w") as f:
        f.write("deny")
    with open("/proc/self/uid_map", "w") as f:
        f.write(f"0 {uid} 1")
    with open("/proc/self/gid_map", "w") as f:
        f.write(f"0 {gid} 1")


def _bring_up_loopback():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s.fileno(), _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s.fileno(), _SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | _IFF_UP))


def enter_private_network():
    """Returns None once inside a private network namespace, else the reason why not."""
    if _state["entered"] or _state["reason"]:
        return _state["reason"]
    uid, gid = os.getuid(), os.getgid()
    failure = _unshare(_CLONE_NEWNET)
    if failure is not None:
        if threading.active_count() > 1:
            reason = f"cannot unshare the network namespace ({failure}); a user namespace needs a single-threaded process"
        else:
            user_failure = _unshare(_CLONE_NEWUSER | _CLONE_NEWNET)
            if user_failure is None:
                _map_to_root(uid, gid)
                failure = None
            else:
                reason = (f"no private network namespace: unshare(CLONE_NEWNET): {failure}; "
                          f"with a user namespace: {user_failure}")
        if failure is not None:
            _state["reason"] = reason
            return reason
    _bring_up_loopback()
    _state["entered"] = True
    return None


def require_private_network():
    """Enters the namespace or skips the calling test, printing why."""
    reason = enter_private_network()
    if reason:
        print(f"SKIPPED port-25 tests: {reason}", file=sys.__stderr__, flush=True)
        pytest.skip(reason)
