// Delivery of the run's one message: the path chosen from the Config
// (SMTP_TLS, else the port text: exactly "25" plain, STARTTLS when offered;
// anything else "SSL mode", TLS from the first byte), the key fetched by
// MAIL_KEY_COMMAND where one is set, the credentials and the AUTH mechanism
// by MAIL_AUTH (a password: PLAIN, or LOGIN where the server offers LOGIN and
// not PLAIN; a token: OAUTHBEARER, else XOAUTH2; or none), the envelope
// prepared before any connection, and the order of the SMTP client's steps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "key_command.h"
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
  // Connects; runs `whileConnecting` once, while the first attempt is under
  // way and before anything is written or read (connectServer's), and
  // always before it returns.
  std::function<Result<std::unique_ptr<Stream>>(const ResolvedServer& server, Connection connection,
                                                std::string_view serverName, const SmtpLimits& limits,
                                                const std::function<void()>& whileConnecting)>
      connect;
  SmtpLimits limits;
  // Writes one standard-output line (the TLS notice "SSL mode").
  std::function<void(std::string_view)> printLine;
  const MessageEnvironment* message = &systemEnvironment();
  // Runs once the envelope and the wire form are ready and the server's
  // address is resolved, while the connection is being opened (the first
  // attempt under way, so that its round trip and this overlap) and before
  // anything is written to or read from it: from there on the run needs no
  // file but those that verifying the server reads. Told the addresses being
  // connected to and how the connection starts (TLS from the first byte or
  // plain). Empty: nothing runs.
  std::function<void(const ResolvedServer& server, Connection)> confine;
  // Runs MAIL_KEY_COMMAND once the server's address is resolved, before
  // confining; the command's process is gone when it returns.
  std::function<Result<SecretString>(std::string_view command)> runKeyCommand =
      [](std::string_view command) { return postwick::runKeyCommand(command); };
};

// The real network (resolveServer; connectServer, confining while the first
// attempt is under way, with confineConnection once the TCP connection
// stands), the default time limits, standard output, the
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
// the parser's message), then refuses an empty recipient list with "Must
// specify at least one From address and one To address" and an empty sender
// with "SEND_MAIL is missing or empty", then reduces the sender. A local part that is no dot-atom goes out as a quoted string.
Result<Envelope> prepareEnvelope(const MailMessage& message);

// Delivers `message` as `config` says: to SMTP_SERVER ("host:port" or
// "[ADDR]:PORT") on the path that SMTP_TLS or the port gives, authenticating
// by MAIL_AUTH as loginName() with MAIL_KEY or what MAIL_KEY_COMMAND prints
// (given only to a server known by the host part): a password with PLAIN, or
// LOGIN where the EHLO reply lists LOGIN and not PLAIN, with an empty
// authorisation identity; a token with OAUTHBEARER where listed, else
// XOAUTH2, neither listed failing with "smtp: server offers neither
// OAUTHBEARER nor XOAUTH2, which MAIL_AUTH = oauth2 needs"; no AUTH at all
// for MAIL_AUTH = none. Without MAIL_KEY or MAIL_KEY_COMMAND, where AUTH is
// to be done, fails with "MAIL_KEY is missing from the configuration";
// SMTP_TLS = starttls without STARTTLS offered with "smtp: server doesn't
// offer STARTTLS, which SMTP_TLS = starttls requires"; both before any
// credential or address is sent. Returns once the server has
// accepted the message; a missing or wrong reply to the QUIT after that, or
// a failure in closing, no longer matters. A failure returns its text (the
// caller prefixes "Failed to send email: "); nothing is retried. The message
// is only read, apart from the attachments' part headers that rendering
// fills in, and is streamed to the server without a whole-message copy. The
// key is wiped as soon as authentication is done or skipped, before the mail
// transaction.
Status sendEmail(MailMessage& message, Config config,
                 const DeliveryEnvironment& environment = systemDeliveryEnvironment());

}  // namespace postwick
