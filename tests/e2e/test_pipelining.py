"""The built program through a private Postfix with PIPELINING offered and
not, on every way it connects (STARTTLS on port 25, TLS from the first byte,
plain to localhost), with one recipient and with five: each message is
delivered once, to every recipient, as composed. Postfix checks the RFC 2920
rules strictly (smtpd_forbid_unauth_pipelining) and finds nothing improper."""

import re

import pytest

pytest.register_assert_rewrite("delivery_support")

import postfix_instance
from delivery_support import PASSWORD, log_messages, parse_message
from postfix_instance import Listener, PostfixInstance

pytest_plugins = ["delivery_support"]

SENDER = "sender@example.org"
RECIPIENTS = [f"r{i}@example.net" for i in range(1, 6)]

PATHS = {
    "starttls-25": (Listener("127.0.0.1", 25, "starttls"), "127.0.0.1:25", True),
    "tls-465": (Listener("127.0.0.1", 465, "wrapper"), "localhost:465", True),
    "plain-localhost-25": (Listener("127.0.0.1", 25, "plain"), "localhost:25", False),
}


@pytest.fixture(autouse=True, scope="module")
def private_network():
    postfix_instance.require_private_instance()


@pytest.mark.parametrize("pipelining", [True, False], ids=["pipelining", "no-pipelining"])
@pytest.mark.parametrize("path", list(PATHS))
def test_delivered_once_and_intact(postwick, ca, tmp_path, path, pipelining):
    listener, server, tls = PATHS[path]
    attachment = tmp_path / "dots.bin"
    attachment.write_bytes(b".\r\n" * 3000 + bytes(range(256)) * 64)
    with PostfixInstance(postfix_instance.write_server_certificate(ca, tmp_path), listeners=[listener],
                         users={SENDER: PASSWORD}, pipelining=pipelining,
                         # Commands sent ahead where RFC 2920 does not allow it (after
                         # DATA, say) make Postfix refuse the message and disconnect.
                         settings={"smtpd_data_restrictions": "reject_unauth_pipelining",
                                   "smtpd_forbid_unauth_pipelining": "yes"}) as instance:
        postwick.configure(server, sender=SENDER)
        for made, count in enumerate((1, 5), start=1):
            recipients = RECIPIENTS[:count]
            done = postwick.run("-r", " ".join(recipients), "-s", f"{count} über {path}", "-t",
                                ".\nzwei\n..\n", "-a", str(attachment))
            notice = b"SSL mode\n" if path == "tls-465" else b""
            assert done.stdout == f"TO = [{' '.join(recipients)}]\n".encode() + notice
            assert (done.status, log_messages(done.stderr)) == (0, ["send successfully ... "]), instance.log()
            deliveries = instance.wait_delivered(made)
            assert len(deliveries) == made, "each message is delivered once"
            delivery = deliveries[-1]
            assert (delivery.sender, sorted(delivery.recipients)) == (SENDER, sorted(recipients))
            # Over TLS (S) or not, authenticated (A).
            assert re.search(rb" with \w*SMTPSA id " if tls else rb" with \w*SMTPA id ", delivery.raw)
            message = parse_message(delivery.data)
            assert str(message["Subject"]) == f"{count} über {path}"
            assert [a.addr_spec for a in message["To"].addresses] == recipients
            text, part = message.iter_parts()
            assert text.get_content() == ".\r\nzwei\r\n..\r\n"
            assert part.get_payload(decode=True) == attachment.read_bytes()
        log = instance.log()
    assert "improper command pipelining" not in log
    assert "reject: DATA" not in log

