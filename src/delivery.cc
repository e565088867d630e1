#include "delivery.h"

#include <string>
#include <utility>

#include "address.h"
#include "confinement.h"
#include "console.h"

namespace postwick {

namespace {

constexpr std::string_view kEmptyEnvelope = "Must specify at least one From address and one To address";
constexpr std::string_view kNoAuth = "smtp: server doesn't support AUTH";

// The envelope and the fixed wire form: everything that can fail before a
// connection is opened.
struct Prepared {
  Envelope envelope;
  WireForm wire;
};

Result<Prepared> prepareMessage(MailMessage& message, const MessageEnvironment& environment) {
  Result<Envelope> envelope = prepareEnvelope(message);
  if (!envelope) return std::move(envelope).takeError();
  Result<WireForm> wire = WireForm::prepare(message, environment);
  if (!wire) return std::move(wire).takeError();
  return Prepared{std::move(*envelope), std::move(*wire)};
}

// MAIL, every RCPT, DATA and the message, then QUIT. Each failing step of the
// client has closed the connection already.
Status transact(SmtpClient& client, const Prepared& prepared) {
  if (Status mail = client.mail(prepared.envelope.sender); !mail) return mail;
  for (const std::string& recipient : prepared.envelope.recipients) {
    if (Status rcpt = client.rcpt(recipient); !rcpt) return rcpt;
  }
  Result<DataWriter> data = client.data();
  if (!data) return std::move(data).takeError();
  DataWriter& writer = *data;
  // A failure here, the server's or in reading the attachment, ends the data
  // without its terminating line: the server discards what it has.
  if (Status written = prepared.wire.writeTo([&](std::string_view piece) { return writer.write(piece); },
                                             [&](std::string_view lines) { return writer.writeLines(lines); });
      !written) {
    (void)client.close();
    return written;
  }
  if (Status accepted = writer.close(); !accepted) return accepted;
  // The 250 to the end of the data hands the message over to the server
  // (RFC 5321 section 6.1). Reporting a lost QUIT reply or a failed close as a
  // failure would make scripts send the message a second time.
  (void)client.quit();
  return {};
}

template <typename Mechanism>
Status authenticateWith(bool wanted, SmtpClient& client, PlainCredentials&& credentials) {
  Mechanism mechanism(std::move(credentials));
  if (!wanted) return {};
  return client.authenticate(mechanism);
}

// AUTH when `wanted`: LOGIN where the server lists LOGIN and not PLAIN (such
// servers refuse AUTH PLAIN), PLAIN everywhere else, whatever the server lists.
// Takes the credentials either way, so that the password is wiped when this
// returns, before the mail transaction.
Status authenticateIf(bool wanted, SmtpClient& client, PlainCredentials&& credentials) {
  if (client.offersAuthMechanism("LOGIN") && !client.offersAuthMechanism("PLAIN")) {
    return authenticateWith<LoginAuth>(wanted, client, std::move(credentials));
  }
  return authenticateWith<PlainAuth>(wanted, client, std::move(credentials));
}

Status deliverPlain(MailMessage& message, std::string_view server, PlainCredentials credentials,
                    const DeliveryEnvironment& environment) {
  Result<Prepared> prepared = prepareMessage(message, *environment.message);
  if (!prepared) return std::move(prepared).takeError();
  if (Status path = checkEnvelopePath(prepared->envelope.sender); !path) return path;
  for (const std::string& recipient : prepared->envelope.recipients) {
    if (Status path = checkEnvelopePath(recipient); !path) return path;
  }

  std::string serverName = credentials.host;
  Result<ResolvedServer> resolved = environment.resolve(server);
  if (!resolved) return std::move(resolved).takeError();
  if (environment.confine) environment.confine(*resolved, Connection::kPlain);
  Result<std::unique_ptr<Stream>> connected =
      environment.connect(*resolved, Connection::kPlain, serverName, environment.limits);
  if (!connected) return std::move(connected).takeError();
  std::unique_ptr<Stream> stream = std::move(*connected);
  SmtpClient client(*stream, std::move(serverName), environment.limits);

  if (Status opened = client.open(); !opened) return opened;
  if (Status greeted = client.greet(); !greeted) return greeted;
  if (client.hasExtension("STARTTLS")) {
    if (Status started = client.startTls(); !started) return started;
  }
  if (Status fits = client.checkMessageSize(prepared->wire.sizeAsSent()); !fits) return fits;
  // After the HELO fallback there is no extension table, and no AUTH is tried.
  if (client.hasExtensionTable() && !client.hasExtension("AUTH")) {
    (void)client.close();
    return makeError(std::string(kNoAuth));
  }
  if (Status authenticated = authenticateIf(client.hasExtensionTable(), client, std::move(credentials));
      !authenticated) {
    return authenticated;
  }
  return transact(client, *prepared);
}

Status deliverTls(MailMessage& message, std::string_view server, PlainCredentials credentials,
                  const DeliveryEnvironment& environment) {
  Result<Prepared> prepared = prepareMessage(message, *environment.message);
  if (!prepared) return std::move(prepared).takeError();

  Result<ResolvedServer> resolved = environment.resolve(server);
  if (!resolved) return std::move(resolved).takeError();
  if (environment.confine) environment.confine(*resolved, Connection::kTls);
  Result<std::unique_ptr<Stream>> connected =
      environment.connect(*resolved, Connection::kTls, credentials.host, environment.limits);
  if (!connected) return std::move(connected).takeError();
  std::unique_ptr<Stream> stream = std::move(*connected);
  SmtpClient client(*stream, credentials.host, environment.limits);

  if (Status opened = client.open(); !opened) return opened;
  if (Status greeted = client.greet(); !greeted) return greeted;
  if (Status fits = client.checkMessageSize(prepared->wire.sizeAsSent()); !fits) return fits;
  if (Status authenticated = authenticateIf(client.hasExtension("AUTH"), client, std::move(credentials));
      !authenticated) {
    return authenticated;
  }
  return transact(client, *prepared);
}

}  // namespace

const DeliveryEnvironment& systemDeliveryEnvironment() {
  static const DeliveryEnvironment environment{
      .resolve = [](std::string_view address) { return resolveServer(address); },
      .connect = [](const ResolvedServer& server, Connection connection, std::string_view serverName,
                    const SmtpLimits& limits) {
        return connectServer(server, connection, serverName, limits, [] { (void)confineConnection(); });
      },
      .limits = {},
      .printLine = [](std::string_view line) { printLine(line); },
      .message = &systemEnvironment(),
      .confine = [](const ResolvedServer& server, Connection upcoming) { (void)confineProcess(server, upcoming); },
  };
  return environment;
}

Result<Envelope> prepareEnvelope(const MailMessage& message) {
  Envelope envelope;
  envelope.recipients.reserve(message.Recipients.size());
  for (const std::string& recipient : message.Recipients) {
    Result<ParsedAddress> parsed = parseAddress(recipient);
    if (!parsed) return std::move(parsed).takeError();
    envelope.recipients.push_back(envelopeAddress(*parsed));
  }
  if (message.FromAddress.empty() || message.Recipients.empty()) return makeError(std::string(kEmptyEnvelope));
  Result<ParsedAddress> sender = parseAddress(message.FromAddress);
  if (!sender) return std::move(sender).takeError();
  envelope.sender = envelopeAddress(*sender);
  return envelope;
}

Status sendEmail(MailMessage& message, std::string_view server, std::string_view user,
                 SecretString password, const DeliveryEnvironment& environment) {
  Result<ServerAddress> address = splitServerAddress(server);
  if (!address) return std::move(address).takeError();
  PlainCredentials credentials{"", std::string(user), std::move(password), address->host};
  if (address->port == "25") return deliverPlain(message, server, std::move(credentials), environment);
  environment.printLine("SSL mode");
  return deliverTls(message, server, std::move(credentials), environment);
}

}  // namespace postwick
