"""The built program carries the protections of a hardened Debian package, as
its ELF file shows them to readelf: a position-independent executable, a
read-only GOT bound at start-up, the stack protector, checked libc calls and
the control-flow protection marks."""

import os
import re
import subprocess

import pytest

from conftest import POSTWICK_BUILD_DIR, build_option

pytestmark = pytest.mark.skipif(build_option("POSTWICK_HARDEN") != "ON",
                                reason="this build tree is configured without hardening")

CET = "IBT, SHSTK"


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def cet_marks(path):
    """The x86 features each object of `path` (an ELF file or an archive) is marked with."""
    return re.findall(r"x86 feature: (.*)", readelf("-n", path))


def test_binary_has_every_protection(postwick_bin):
    header = readelf("-h", postwick_bin)
    dynamic = readelf("-d", postwick_bin)
    segments = readelf("-l", postwick_bin)
    symbols = readelf("--dyn-syms", postwick_bin)

    assert re.search(r"Type:\s+DYN", header), "not a position-independent executable"
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic) or re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic), \
        "symbols are bound lazily"
    assert "GNU_RELRO" in segments, "no read-only segment after relocation"
    assert "__stack_chk_fail" in symbols, "no stack protector"
    if build_option("POSTWICK_SANITIZE") != "ON":  # the sanitizers check these calls themselves
        assert re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", "")), "no fortified libc call"


def test_every_object_is_marked_for_control_flow_protection(postwick_bin):
    archive = os.path.join(POSTWICK_BUILD_DIR, "libpostwick_core.a")
    if not os.path.isfile(archive):
        pytest.skip("no libpostwick_core.a in the build tree")
    ours = cet_marks(archive)
    assert ours and all(CET in marks for marks in ours), "an object was compiled without -fcf-protection"

    # The linker keeps the mark only when every object has it, the C
    # library's start files included; where those lack it, so must the program.
    start_files = [subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                                  check=True).stdout.strip() for name in ("Scrt1.o", "crti.o", "crtn.o")]
    platform_marked = all(any(CET in marks for marks in cet_marks(f)) for f in start_files if os.path.isfile(f))
    program_marked = any(CET in marks for marks in cet_marks(postwick_bin))
    assert program_marked == platform_marked
