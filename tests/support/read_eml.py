"""Reads a message file with Python's email package and prints what a mail
reader would show, one "key hex" line per field (values as hex of their UTF-8
or raw bytes), so that a test in any language can compare them exactly.

Keys: defects, from, to, subject, content_type, text (when there is a text
part), attachments, and per attachment N: attachment.N.filename,
attachment.N.content_type, attachment.N.content.

With "compat32" after the path the message is read with that older policy,
as many programs still read mail: it leaves header values folded and
encoded, so they are unfolded (RFC 5322 section 2.2.3) and decoded here as
such a program does; the content type is left out.
"""

import email
import email.header
import email.policy
import email.utils
import re
import sys


def content_type(part):
    header = part["content-type"]
    params = "".join("; %s=%s" % item for item in header.params.items()) if header is not None else ""
    return part.get_content_type() + params


def addresses(message, name):
    header = message[name]
    if header is None:
        return ""
    return ", ".join("%s <%s>" % (a.display_name, a.addr_spec) for a in header.addresses)


def unfolded(value):
    return re.sub(r"\r?\n(?=[ \t])", "", value)


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(unfolded(value))))


def compat32_addresses(message, name):
    values = [unfolded(str(value)) for value in message.get_all(name, [])]
    return ", ".join("%s <%s>" % (decoded(display), address) for display, address in email.utils.getaddresses(values))


def main_compat32(data, emit):
    message = email.message_from_bytes(data, policy=email.policy.compat32)
    parts = list(message.get_payload()) if message.is_multipart() else [message]
    emit("defects", "\n".join(repr(d) for p in [message] + parts for d in p.defects))
    emit("from", compat32_addresses(message, "from"))
    emit("to", compat32_addresses(message, "to"))
    emit("subject", decoded(str(message["subject"] or "")))
    attachments = [p for p in parts if p.get_content_disposition() == "attachment"]
    texts = [p for p in parts if p.get_content_disposition() != "attachment"]
    if texts:
        emit("text", texts[0].get_payload(decode=True).decode(texts[0].get_content_charset()))
    emit("attachments", str(len(attachments)))
    for n, part in enumerate(attachments):
        emit("attachment.%d.filename" % n, part.get_filename() or "")
        emit("attachment.%d.content" % n, part.get_payload(decode=True))


def main(path, policy="default"):
    with open(path, "rb") as file:
        data = file.read()

    fields = []

    def emit(key, value):
        if isinstance(value, str):
            value = value.encode("utf-8", "surrogateescape")
        fields.append("%s %s" % (key, value.hex()))

    if policy == "compat32":
        main_compat32(data, emit)
        print("\n".join(fields))
        return
    message = email.message_from_bytes(data, policy=email.policy.default)

    parts = list(message.iter_parts()) if message.is_multipart() else [message]
    defects = [repr(d) for p in [message] + parts for d in p.defects]
    emit("defects", "\n".join(defects))
    emit("from", addresses(message, "from"))
    emit("to", addresses(message, "to"))
    emit("subject", str(message["subject"] or ""))
    emit("content_type", content_type(message))

    attachments = [p for p in parts if p.is_attachment()]
    texts = [p for p in parts if not p.is_attachment()]
    if texts:
        emit("text", texts[0].get_content())
    emit("attachments", str(len(attachments)))
    for n, part in enumerate(attachments):
        emit("attachment.%d.filename" % n, part.get_filename() or "")
        emit("attachment.%d.content_type" % n, content_type(part))
        emit("attachment.%d.content" % n, part.get_payload(decode=True))

    print("\n".join(fields))


if __name__ == "__main__":
    main(*sys.argv[1:])
