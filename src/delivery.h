// Delivery of the run's one message: the server address split into host and
// port, the path chosen by the port text (exactly "25": plain, STARTTLS when
// offered, AUTH required; anything else: "SSL mode", TLS from the first byte,
// AUTH when offered), the credentials for PLAIN (or LOGIN where the server
// offers LOGIN and not PLAIN), the envelope prepared before any
// connection, and the order of the SMTP client's steps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "result.h"
#include "secret.h"
#include "smtp.h"
#include "transport.h"

namespace postwick {

// Everything the delivery reaches outside itself; tests substitute a scripted
// peer for the network and collect the standard-output lines.
struct DeliveryEnvironment {
  // Resolves the server's address ("host:port"), before confining.
  std::function<Result<ResolvedServer>(std::string_view address)> resolve;
  std::function<Result<std::unique_ptr<Stream>>(const ResolvedServer& server, Connection connection,
                                                std::string_view serverName,
                                                const SmtpLimits& limits)>
      connect;
  SmtpLimits limits;
  // Writes one standard-output line (the TLS notice "SSL mode").
  std::function<void(std::string_view)> printLine;
  const MessageEnvironment* message = &systemEnvironment();
  // Runs once the envelope and the wire form are ready and the server's
  // address is resolved, just before the connection is opened: from there on
  // the run needs no file but those that verifying the server reads. Told the
  // addresses about to be connected to and how the connection starts (TLS
  // from the first byte or plain). Empty: nothing runs.
  std::function<void(const ResolvedServer& server, Connection)> confine;
};

// The real network (resolveServer; connectServer, with confineConnection once
// the TCP connection stands), the default time limits, standard output, the
// system's clock, host name and random source, and confineProcess.
const DeliveryEnvironment& systemDeliveryEnvironment();

// splitServerAddress and its ServerAddress come with the transport
// (transport.h), which connects by the same parse.

// The envelope paths, in the form written into MAIL FROM and RCPT TO.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;  // in list order, duplicates kept
};

// Reduces the recipients (in order; the first that does not parse fails with
// the parser's message), then refuses an empty sender or recipient list with
// "Must specify at least one From address and one To address", then reduces
// the sender. A local part that is no dot-atom goes out as a quoted string.
Result<Envelope> prepareEnvelope(const MailMessage& message);

// Delivers `message` to `server` ("host:port" or "[ADDR]:PORT"),
// authenticating with PLAIN, or with LOGIN where the EHLO reply lists LOGIN
// and not PLAIN, with the same credentials (empty authorisation identity,
// `user` and `password` unchanged, given only to a server known by the host
// part). Returns once the server has accepted the message; a missing or wrong
// reply to the QUIT after that, or a failure in closing, no longer matters. A
// failure returns its text (the caller prefixes "Failed to send email: ");
// nothing is retried. The message is only read, apart from the attachments'
// part headers that rendering fills in, and is streamed to the server without
// a whole-message copy. The password is wiped as soon as authentication is
// done or skipped, before the mail transaction.
Status sendEmail(MailMessage& message, std::string_view server, std::string_view user,
                 SecretString password,
                 const DeliveryEnvironment& environment = systemDeliveryEnvironment());

}  // namespace postwick
