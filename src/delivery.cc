#include "delivery.h"

#include <cstdint>
#include <string>
#include <utility>

#include "address.h"
#include "confinement.h"
#include "console.h"

namespace postwick {

namespace {

constexpr std::string_view kEmptyEnvelope = "Must specify at least one From address and one To address";
constexpr std::string_view kNoAuth = "smtp: server doesn't support AUTH";
constexpr std::string_view kNoStartTls = "smtp: server doesn't offer STARTTLS, which SMTP_TLS = starttls requires";
constexpr std::string_view kNoTokenMechanism =
    "smtp: server offers neither OAUTHBEARER nor XOAUTH2, which MAIL_AUTH = oauth2 needs";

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

// MAIL, every RCPT, DATA (pipelined where the server offers it) and the
// message, then QUIT. Each failing step of the client has closed the
// connection already.
Status transact(SmtpClient& client, const Prepared& prepared) {
  Result<DataWriter> data = client.openTransaction(prepared.envelope.sender, prepared.envelope.recipients);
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
  // failure would make scripts send the message a second time. (Pipelined,
  // QUIT went with the terminating line, and quit() reads its reply.)
  (void)client.quit();
  return {};
}

// What AUTH may give the server, fixed for the run but for the key, which
// MAIL_KEY_COMMAND may still fetch.
struct Credentials {
  AuthMode mode = AuthMode::kPassword;
  std::string user;        // the login name
  SecretString key;        // the password or the access token
  bool hasKey = false;     // MAIL_KEY is set, if only to the empty text, or MAIL_KEY_COMMAND is
  std::string keyCommand;  // MAIL_KEY_COMMAND; empty: none
  std::string host;        // the key goes only to a server known by this name
  std::string port;        // the port as written, for OAUTHBEARER's "port="
};

// The port connected to, as a number: as written, or as the lookup found a
// port given by name; 0 when neither says.
std::uint16_t portNumber(std::string_view written, const ResolvedServer& resolved) {
  unsigned number = 0;
  for (char digit : written) {
    if (digit < '0' || digit > '9' || number > 65535) {
      return resolved.endpoints.empty() ? 0 : portOf(resolved.endpoints.front().address);
    }
    number = number * 10 + static_cast<unsigned>(digit - '0');
  }
  return number <= 65535 ? static_cast<std::uint16_t>(number) : 0;
}

// Runs MAIL_KEY_COMMAND where one is set and AUTH may follow: after every
// check that needs no connection and the lookup, before confining, which
// allows no new process.
Status fetchKey(Credentials& credentials, const DeliveryEnvironment& environment) {
  if (credentials.mode == AuthMode::kNone || credentials.keyCommand.empty()) return {};
  Result<SecretString> key = environment.runKeyCommand(credentials.keyCommand);
  if (!key) return std::move(key).takeError();
  credentials.key = std::move(*key);
  return {};
}

// A token: OAUTHBEARER where the server lists it, else XOAUTH2; neither
// listed ends the run before the token is sent.
Status authenticateWithToken(SmtpClient& client, Credentials credentials, std::uint16_t port) {
  OAuthCredentials oauth{std::move(credentials.user), std::move(credentials.key), std::move(credentials.host), port};
  if (client.offersAuthMechanism("OAUTHBEARER")) {
    OAuthBearerAuth mechanism(std::move(oauth));
    return client.authenticate(mechanism);
  }
  if (client.offersAuthMechanism("XOAUTH2")) {
    XOAuth2Auth mechanism(std::move(oauth));
    return client.authenticate(mechanism);
  }
  (void)client.quit();
  return makeError(std::string(kNoTokenMechanism));
}

// AUTH where `offered` and MAIL_AUTH asks for it. A password: LOGIN where the
// server lists LOGIN and not PLAIN (such servers refuse AUTH PLAIN), PLAIN
// everywhere else, whatever the server lists. Without any MAIL_KEY the run
// ends before a credential is sent. The credentials are taken either way, so
// that the key is wiped when this returns, before the mail transaction.
Status authenticateIf(bool offered, SmtpClient& client, Credentials credentials, std::uint16_t port) {
  if (!offered || credentials.mode == AuthMode::kNone) return {};
  if (!credentials.hasKey) {
    (void)client.quit();
    return makeError(std::string(kMailKeyMissing));
  }
  if (credentials.mode == AuthMode::kOAuth2) return authenticateWithToken(client, std::move(credentials), port);
  PlainCredentials plain{"", std::move(credentials.user), std::move(credentials.key), std::move(credentials.host)};
  if (client.offersAuthMechanism("LOGIN") && !client.offersAuthMechanism("PLAIN")) {
    LoginAuth login(std::move(plain));
    return client.authenticate(login);
  }
  PlainAuth mechanism(std::move(plain));
  return client.authenticate(mechanism);
}

// The connection of a run: the server resolved, the key fetched, then the
// connection made, the confinement taking effect while it is under way.
// `port` is the port connected to, for OAUTHBEARER.
struct Connected {
  std::unique_ptr<Stream> stream;
  std::uint16_t port;
};

Result<Connected> connectTo(std::string_view server, Connection connection, Credentials& credentials,
                            const DeliveryEnvironment& environment) {
  Result<ResolvedServer> resolved = environment.resolve(server);
  if (!resolved) return std::move(resolved).takeError();
  if (Status fetched = fetchKey(credentials, environment); !fetched) return std::move(fetched).takeError();
  Result<std::unique_ptr<Stream>> connected =
      environment.connect(*resolved, connection, credentials.host, environment.limits, [&] {
        if (environment.confine) environment.confine(*resolved, connection);
      });
  if (!connected) return std::move(connected).takeError();
  return Connected{std::move(*connected), portNumber(credentials.port, *resolved)};
}

// A plain connection: STARTTLS when offered, or required (`requireStartTls`,
// for SMTP_TLS = starttls: no HELO fallback, and nothing but EHLO and QUIT
// before TLS); AUTH required once an EHLO table is there, unless MAIL_AUTH
// is none.
Status deliverPlain(MailMessage& message, std::string_view server, Credentials credentials, bool requireStartTls,
                    const DeliveryEnvironment& environment) {
  Result<Prepared> prepared = prepareMessage(message, *environment.message);
  if (!prepared) return std::move(prepared).takeError();
  if (Status path = checkEnvelopePath(prepared->envelope.sender); !path) return path;
  for (const std::string& recipient : prepared->envelope.recipients) {
    if (Status path = checkEnvelopePath(recipient); !path) return path;
  }

  Result<Connected> connected = connectTo(server, Connection::kPlain, credentials, environment);
  if (!connected) return std::move(connected).takeError();
  SmtpClient client(*connected->stream, credentials.host, environment.limits);

  if (Status opened = client.open(); !opened) return opened;
  if (Status greeted = client.greet(!requireStartTls); !greeted) return greeted;
  if (client.hasExtension("STARTTLS")) {
    if (Status started = client.startTls(); !started) return started;
  } else if (requireStartTls) {
    (void)client.quit();
    return makeError(std::string(kNoStartTls));
  }
  if (Status fits = client.checkMessageSize(prepared->wire.sizeAsSent()); !fits) return fits;
  // After the HELO fallback there is no extension table, and no AUTH is tried.
  if (credentials.mode != AuthMode::kNone && client.hasExtensionTable() && !client.hasExtension("AUTH")) {
    (void)client.close();
    return makeError(std::string(kNoAuth));
  }
  if (Status authenticated =
          authenticateIf(client.hasExtensionTable(), client, std::move(credentials), connected->port);
      !authenticated) {
    return authenticated;
  }
  return transact(client, *prepared);
}

Status deliverTls(MailMessage& message, std::string_view server, Credentials credentials,
                  const DeliveryEnvironment& environment) {
  Result<Prepared> prepared = prepareMessage(message, *environment.message);
  if (!prepared) return std::move(prepared).takeError();

  Result<Connected> connected = connectTo(server, Connection::kTls, credentials, environment);
  if (!connected) return std::move(connected).takeError();
  SmtpClient client(*connected->stream, credentials.host, environment.limits);

  if (Status opened = client.open(); !opened) return opened;
  if (Status greeted = client.greet(); !greeted) return greeted;
  if (Status fits = client.checkMessageSize(prepared->wire.sizeAsSent()); !fits) return fits;
  if (Status authenticated =
          authenticateIf(client.hasExtension("AUTH"), client, std::move(credentials), connected->port);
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
                    const SmtpLimits& limits, const std::function<void()>& whileConnecting) {
        return connectServer(server, connection, serverName, limits, [] { (void)confineConnection(); },
                             whileConnecting);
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
  if (message.Recipients.empty()) return makeError(std::string(kEmptyEnvelope));
  if (message.FromAddress.empty()) return makeError(std::string(kSenderMissing));
  Result<ParsedAddress> sender = parseAddress(message.FromAddress);
  if (!sender) return std::move(sender).takeError();
  envelope.sender = envelopeAddress(*sender);
  return envelope;
}

Status sendEmail(MailMessage& message, Config config, const DeliveryEnvironment& environment) {
  Result<ServerAddress> address = splitServerAddress(config.SMTPServer);
  if (!address) return std::move(address).takeError();
  Credentials credentials{
      .mode = config.Auth,
      .user = std::string(config.loginName()),
      .key = std::move(config.EmailPassword),
      .hasKey = config.HasMailKey || !config.KeyCommand.empty(),
      .keyCommand = std::move(config.KeyCommand),
      .host = address->host,
      .port = address->port,
  };
  const bool tlsFromTheStart =
      config.Tls == TlsMode::kImplicit || (config.Tls == TlsMode::kByPort && address->port != "25");
  if (!tlsFromTheStart) {
    return deliverPlain(message, config.SMTPServer, std::move(credentials), config.Tls == TlsMode::kStartTls,
                        environment);
  }
  environment.printLine("SSL mode");
  return deliverTls(message, config.SMTPServer, std::move(credentials), environment);
}

}  // namespace postwick
