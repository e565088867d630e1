"""Reads a message file with Python's email package and prints what a mail
reader would show, one "key hex" line per field (values as hex of their UTF-8
or raw bytes), so that a test in any language can compare them exactly.

Keys: defects, from, to, subject, content_type, text (when there is a text
part), attachments, and per attachment N: attachment.N.filename,
attachment.N.content_type, attachment.N.content.
"""

import email
import email.policy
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


def main(path):
    with open(path, "rb") as file:
        message = email.message_from_bytes(file.read(), policy=email.policy.default)

    fields = []

    def emit(key, value):
        if isinstance(value, str):
            value = value.encode("utf-8", "surrogateescape")
        fields.append("%s %s" % (key, value.hex()))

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
    main(sys.argv[1])
