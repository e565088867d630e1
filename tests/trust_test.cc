// The trust store against OpenSSL's default loading: each layout of trusted
// roots is verified by both, and both must end alike, in the verification's
// result and in the chain they build. Certificates are made at run time.
#include "trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_environment.h"

namespace postwick {
namespace {

namespace fs = std::filesystem;
using test::ScopedVariable;

// The key type is opaque and reference counted, so a shared_ptr cannot delete it and needs this
// deleter to give its reference back to OpenSSL. CertFree does the same for certificates.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// Each call generates a fresh key. Two certificates share a key only when the same Key is passed
// to both specs, which is how the tests build a renewed root as opposed to a re-keyed one.
Key newKey() { return Key(EVP_EC_gen("P-256"), KeyFree()); }

// Keeps the private key beside the certificate so that it can sign others later. Copies share one
// X509, so a change made through one copy shows in all of them.
struct Made {
  Cert cert;
  Key key;
};

// The tests fill this by position, so the order of the fields matters: {"Root", rootKey, nullptr,
// true, -3600, 86400, true, 1} is a self-signed CA valid from an hour ago until a day from now,
// with serial 1.
struct CertSpec {
  std::string name;                // the subject's CN
  Key key;                         // the subject's key
  // Borrowed, and read only while make() runs.
  const Made* issuer = nullptr;    // null: self-signed
  bool ca = true;
  // Both offsets may be negative: -7200 and -3600 give a certificate that ended an hour ago.
  long notBefore = -3600;          // seconds from now
  long notAfter = 86400;
  // When false, neither extension is written, and an issuer can then be matched by name but not by
  // key identifier.
  bool keyIdentifiers = true;      // subject and authority key identifiers
  // Nothing enforces that serials differ. Certificates that a chain's dump must tell apart need
  // different ones.
  long serial = 0;                 // names the certificate in a chain's dump
};

// Builds the certificate field by field and signs it last. The order matters: the issuer's name
// and the key identifiers are derived from fields set earlier, and the signature covers all of
// them.
Made make(const CertSpec& spec) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the one that allows
  // extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter);
  X509_set_pubkey(cert, spec.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject must therefore be complete by now,
  // because the next line takes the issuer name from it.
  X509* issuer = spec.issuer != nullptr ? spec.issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  X509V3_CTX context;
  // Gives the extension builder the two certificates it derives values from: "hash" is computed
  // from the subject's public key, and "keyid" is taken from the issuer.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  // Chain building accepts an issuer only if it is marked as a CA and may sign certificates. The
  // leaf's digitalSignature usage satisfies the TLS server purpose that verify() asks for.
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
  };
  if (spec.keyIdentifiers) {
    extensions.push_back({NID_subject_key_identifier, "hash"});
    // A self-signed root gets only the subject identifier. The authority identifier is what lets a
    // verifier choose between two issuers of one name.
    if (spec.issuer != nullptr) extensions.push_back({NID_authority_key_identifier, "keyid:always"});
  }
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    // Adds a copy at the end of the list, so the extension built here still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Must stay the last change to the certificate, since a later one would invalidate the
  // signature. Without an issuer the certificate's own key signs.
  X509_sign(cert, spec.issuer != nullptr ? spec.issuer->key.get() : spec.key.get(), EVP_sha256());
  return {Cert(cert, CertFree()), spec.key};
}

// With `trusted`, writes OpenSSL's trusted-certificate block, which also carries the trust and
// reject settings attached to the certificate. The plain form drops them.
std::string pem(const Made& made, bool trusted = false) {
  BIO* out = BIO_new(BIO_s_mem());
  if (trusted) {
    PEM_write_bio_X509_AUX(out, made.cert.get());
  } else {
    PEM_write_bio_X509(out, made.cert.get());
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return text;
}

std::string der(const Made& made) {
  unsigned char* data = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  const int size = i2d_X509(made.cert.get(), &data);
  std::string bytes(reinterpret_cast<char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return bytes;
}

// The name under which OpenSSL looks for a certificate in a directory: the subject's hash in eight
// hex digits, a dot and a counter. Certificates of one subject share the hash, so a second one in
// the same directory needs suffix 1.
std::string hashName(const Made& made, int suffix = 0) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(made.cert.get()), suffix);
  return name;
}

// A file of a directory: its content, or "->" and the target of a link.
struct Entry {
  std::string name;
  // "->root.pem" makes a link to root.pem. A relative target is resolved from the directory that
  // holds the link, so "->../elsewhere/root.crt" leads from dir0 into the sibling directory.
  std::string content;
};

// What one row puts on disk. The bundle comes first and the rest has defaults, so {rootPem} alone
// describes a file with one root and no directory.
struct Layout {
  std::string bundle;                        // the trust file's content
  // False leaves the file unwritten while SSL_CERT_FILE still names its path, which differs from
  // an empty file.
  bool bundleExists = true;
  // Element i is written to dir<i>. An empty element gives an existing but empty directory.
  std::vector<std::vector<Entry>> directories = {};  // in SSL_CERT_DIR's order
  std::vector<Entry> elsewhere = {};  // files and links beside them, for links to lead into
};

// What one store makes of a leaf and the chain the server sends: "ok" and
// the chain by its serial numbers, or the error and its text.
std::string verify(X509_STORE* store, const Made& leaf, const std::vector<const Made*>& sent) {
  // The stack only borrows the certificates: pushing takes no reference, so the stack is later
  // freed without freeing its elements.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const Made* cert : sent) sk_X509_push(untrusted, cert->cert.get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.cert.get(), untrusted);
  X509_STORE_CTX_set_default(context, "ssl_server");  // as the TLS client verifies a server
  std::string result;
  if (X509_verify_cert(context) == 1) {
    result = "ok";
    // Borrowed from the context, so it must be read before the context is freed. It runs from the
    // leaf to the trusted root: "ok 20 10 1" is leaf 20, intermediate 10, root 1.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      result += " " + std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(sk_X509_value(chain, i))));
    }
  } else {
    const int error = X509_STORE_CTX_get_error(context);
    result = "error " + std::to_string(error) + " (" + X509_verify_cert_error_string(error) + ")";
  }
  X509_STORE_CTX_free(context);
  sk_X509_free(untrusted);
  return result;
}

// Gives each test its own temporary directory, and both(), which runs one layout through the two
// stores.
class TrustEquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/postwick-trust-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `layout` afresh and verifies with both stores; returns the
  // default loading's outcome, after checking that ours is the same.
  std::string both(const Layout& layout, const Made& leaf, const std::vector<const Made*>& sent) {
    // A new directory per call, so that no file left by an earlier row can supply a root to this
    // one.
    const fs::path base = root_ / std::to_string(++rows_);
    fs::create_directories(base / "elsewhere");
    auto write = [](const fs::path& directory, const Entry& entry) {
      // Making a link does not require its target to exist. The row with a broken link depends on
      // that, and it also means the order in which entries are written does not matter.
      if (entry.content.rfind("->", 0) == 0) {
        fs::create_symlink(entry.content.substr(2), directory / entry.name);
      } else {
        std::ofstream(directory / entry.name, std::ios::binary) << entry.content;
      }
    };
    for (const Entry& entry : layout.elsewhere) write(base / "elsewhere", entry);
    const fs::path bundle = base / "bundle.pem";
    if (layout.bundleExists) std::ofstream(bundle, std::ios::binary) << layout.bundle;
    std::string list;
    for (std::size_t i = 0; i < layout.directories.size(); ++i) {
      const fs::path directory = base / ("dir" + std::to_string(i));
      fs::create_directories(directory);
      for (const Entry& entry : layout.directories[i]) write(directory, entry);
      list += (i == 0 ? "" : ":") + directory.string();
    }
    // With no directories in the layout, the variable names a path that is not created, which
    // keeps the machine's own certificate directory out of the comparison.
    if (list.empty()) list = (base / "no-directory").string();

    // Both variables are set before either store is loaded and stay set until the end of the call,
    // so the two stores work from the same layout.
    ScopedVariable file("SSL_CERT_FILE", bundle.c_str());
    ScopedVariable directories("SSL_CERT_DIR", list.c_str());
    X509_STORE* reference = X509_STORE_new();
    X509_STORE_set_default_paths(reference);
    // OpenSSL searches hashed directories during verification and not when the paths are set, so
    // the files must still be in place here.
    const std::string want = verify(reference, leaf, sent);
    X509_STORE_free(reference);

    // The system's bundle: a file that does not load is passed over.
    TrustLocations locations = trustLocations();
    locations.fileIsRequired = false;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    EXPECT_TRUE(trustRoots(context, locations).ok());
    // The store belongs to the context and goes away with it, so it is not freed separately.
    EXPECT_EQ(verify(SSL_CTX_get_cert_store(context), leaf, sent), want);
    SSL_CTX_free(context);
    return want;
  }

  fs::path root_;
  int rows_ = 0;
};

constexpr const char* kOk = "ok";

// Every row goes through both(), which compares the two stores. The rows also pin a rule: within
// the file, a valid root wins over an expired one of its name in either order, but an expired root
// in the file hides a valid one in the directory, giving error 10. One malformed certificate block
// loses the whole file, even a good root before it, while a block of an unknown kind is passed
// over.
TEST_F(TrustEquivalenceTest, EveryLayoutVerifiesAsOpenSslsDefaultLoadingDoes) {
  // Shared by root, renewed, expired and cross, so the intermediate's signature checks out against
  // any of the four. Only dates, issuer and serial tell them apart.
  const Key rootKey = newKey();
  const Key otherKey = newKey();
  const Made root = make({"Root", rootKey, nullptr, true, -3600, 86400, true, 1});
  const Made renewed = make({"Root", rootKey, nullptr, true, -1800, 2 * 86400, true, 2});
  const Made expired = make({"Root", rootKey, nullptr, true, -7200, -3600, true, 3});
  // The name of Root with another key: a lookup by subject finds it, but it cannot verify what
  // rootKey signed.
  const Made rekeyed = make({"Root", otherKey, nullptr, true, -3600, 86400, true, 4});
  const Made unrelated = make({"Unrelated", newKey(), nullptr, true, -3600, 86400, true, 5});
  const Made old = make({"Old Root", newKey(), nullptr, true, -3600, 86400, true, 6});
  const Made cross = make({"Root", rootKey, &old, true, -3600, 86400, true, 7});  // Root's key, signed by Old Root
  const Key intermediateKey = newKey();
  const Made intermediate = make({"Intermediate", intermediateKey, &root, true, -3600, 86400, true, 10});
  // Issued by the re-keyed root, and with no key identifier to tell the two roots apart.
  const Made intermediateOfRekeyed = make({"Intermediate", intermediateKey, &rekeyed, true, -3600, 86400, false, 11});
  const Made leaf = make({"mx.test", newKey(), &intermediate, false, -3600, 86400, true, 20});
  const Made leafOfRekeyed = make({"mx.test", newKey(), &intermediateOfRekeyed, false, -3600, 86400, true, 21});
  const std::vector<const Made*> sent = {&intermediate};

  const std::string rootPem = pem(root);
  std::string malformed = pem(unrelated);
  // The first newline ends the BEGIN line, so this overwrites the fifth to seventh characters of
  // the base64 body with a character base64 does not have. The block still looks like a
  // certificate but cannot be decoded.
  malformed.replace(malformed.find('\n') + 5, 3, "!!!");
  std::string badDer = der(unrelated);
  // The outer header takes four bytes, a tag and a three-byte length, so byte 4 is the tag of the
  // inner sequence. Flipping it turns 0x30 into 0xcf, which breaks the DER while its base64 form
  // stays valid.
  badDer[4] = static_cast<char>(badDer[4] ^ 0xff);
  BIO* encoder = BIO_new(BIO_s_mem());
  PEM_write_bio(encoder, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(badDer.data()),
                static_cast<long>(badDer.size()));
  char* encoded = nullptr;
  const std::string badDerPem(encoded, static_cast<std::size_t>(BIO_get_mem_data(encoder, &encoded)));
  BIO_free(encoder);
  // The setting is attached to the X509 outside its signed content. It is written out on the next
  // line and then cleared, because every later use of root shares this same object.
  X509_add1_reject_object(root.cert.get(), OBJ_nid2obj(NID_server_auth));
  const std::string rejectedPem = pem(root, true);
  X509_reject_clear(root.cert.get());

  struct Row {
    const char* label;
    Layout layout;
    // Points at one of the certificates above, which outlive the table.
    const Made* leaf;
    // The untrusted certificates that the server would send. They can extend a chain but cannot
    // end it.
    std::vector<const Made*> sent;
    // Empty where only the agreement of the two stores is checked and the outcome itself is left
    // open.
    std::string want;
  } rows[] = {
      {"a root in the file only", {pem(unrelated) + rootPem}, &leaf, sent, "ok 20 10 1"},
      {"a root in a directory only", {pem(unrelated), true, {{{hashName(root), rootPem}}}}, &leaf, sent,
       "ok 20 10 1"},
      {"a root in neither", {pem(unrelated), true, {{{hashName(unrelated), pem(unrelated)}}}}, &leaf, sent,
       "error 20 (unable to get local issuer certificate)"},
      {"the file before the directory: an expired root in the file, a valid one of its name in the directory",
       {pem(expired), true, {{{hashName(root), rootPem}}}}, &leaf, sent, "error 10 (certificate has expired)"},
      {"an expired root before a valid one of its name in the file", {pem(expired) + rootPem}, &leaf, sent,
       "ok 20 10 1"},
      {"a valid root before an expired one of its name in the file", {rootPem + pem(expired)}, &leaf, sent,
       "ok 20 10 1"},
      {"a root and its renewal, the same name and key", {rootPem + pem(renewed)}, &leaf, sent, ""},
      {"a re-keyed root beside the old one, told apart by the key identifier", {rootPem + pem(rekeyed)}, &leaf,
       sent, "ok 20 10 1"},
      {"two roots of one name, the issuer without a key identifier", {pem(rekeyed) + rootPem}, &leafOfRekeyed,
       {&intermediateOfRekeyed}, ""},
      {"the same, the other order", {rootPem + pem(rekeyed)}, &leafOfRekeyed, {&intermediateOfRekeyed}, ""},
      {"a cross-signed root sent by the server, the old root trusted", {pem(old)}, &leaf, {&intermediate, &cross},
       "ok 20 10 7 6"},
      {"a cross-signed root sent by the server, both roots trusted",
       {pem(old), true, {{{hashName(root), rootPem}}}}, &leaf, {&intermediate, &cross}, ""},
      {"a malformed block in the file, the root only there", {rootPem + malformed}, &leaf, sent,
       "error 20 (unable to get local issuer certificate)"},
      {"a malformed block in the file, the root in the directory too",
       {malformed + rootPem, true, {{{hashName(root), rootPem}}}}, &leaf, sent, "ok 20 10 1"},
      {"a block that is no certificate's DER", {rootPem + badDerPem}, &leaf, sent,
       "error 20 (unable to get local issuer certificate)"},
      {"a block of an unknown kind in the file", {"-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + rootPem},
       &leaf, sent, "ok 20 10 1"},
      {"text around the blocks, CR LF line ends",
       {"# roots\r\n" + pem(unrelated) + "\r\nsome words\r\n" + rootPem + "trailing text\n"}, &leaf, sent,
       "ok 20 10 1"},
      {"the same root twice in the file", {rootPem + rootPem}, &leaf, sent, "ok 20 10 1"},
      {"a trusted-certificate block that rejects server authentication", {rejectedPem}, &leaf, sent,
       "error 28 (certificate rejected)"},
      {"a DER file", {der(root), true, {{{hashName(unrelated), pem(unrelated)}}}}, &leaf, sent,
       "error 20 (unable to get local issuer certificate)"},
      {"no file, the root in the directory", {"", false, {{{hashName(root), rootPem}}}}, &leaf, sent,
       "ok 20 10 1"},
      {"an empty file, the root in the directory", {"", true, {{{hashName(root), rootPem}}}}, &leaf, sent,
       "ok 20 10 1"},
      {"two directories, the root in the second", {pem(unrelated), true, {{}, {{hashName(root), rootPem}}}},
       &leaf, sent, "ok 20 10 1"},
      {"two directories, an expired root in the first, a valid one in the second",
       {pem(unrelated), true, {{{hashName(root), pem(expired)}}, {{hashName(root), rootPem}}}}, &leaf, sent,
       "error 10 (certificate has expired)"},
      {"two entries of one hash in a directory, expired first",
       {pem(unrelated), true, {{{hashName(root, 0), pem(expired)}, {hashName(root, 1), rootPem}}}}, &leaf, sent,
       "ok 20 10 1"},
      // The intermediate's hash names a file that holds a root of the
      // file's name: the file's root comes first all the same.
      {"a misnamed file in the directory holding a root of a name in the file",
       {rootPem, true, {{{hashName(intermediate), pem(rekeyed)}}}}, &leafOfRekeyed, {&intermediateOfRekeyed}, ""},
      {"the same, the issuer's root in the file behind the misnamed one",
       {pem(rekeyed), true, {{{hashName(intermediate), rootPem}}}}, &leaf, sent, ""},
      {"Debian: hashed links to links into another directory, the file holding the same roots",
       {pem(unrelated) + rootPem, true,
        {{{"root.pem", "->../elsewhere/root.crt"}, {hashName(root), "->root.pem"},
          {hashName(unrelated), "->../elsewhere/unrelated.crt"}}},
        {{"root.crt", rootPem}, {"unrelated.crt", pem(unrelated)}}},
       &leaf, sent, "ok 20 10 1"},
      {"Fedora: the file alone, a directory without hashed names",
       {pem(unrelated) + rootPem, true, {{{"ca-bundle.crt", "->../bundle.pem"}}}}, &leaf, sent, "ok 20 10 1"},
      {"openSUSE: files and their hashed names beside them",
       {pem(unrelated), true, {{{"root.pem", rootPem}, {hashName(root), "->root.pem"}}}}, &leaf, sent,
       "ok 20 10 1"},
      // OpenSSL 3.0's lookup stops at the broken link, 3.5's goes on.
      {"a broken link under the root's hash, the root under the next suffix",
       {pem(unrelated), true, {{{hashName(root, 0), "->missing.pem"}, {hashName(root, 1), rootPem}}}}, &leaf,
       sent, ""},
      {"a file of no certificate under the root's hash, the root under the next suffix",
       {pem(unrelated), true, {{{hashName(root, 0), "words\n"}, {hashName(root, 1), rootPem}}}}, &leaf, sent, ""},
  };
  for (const Row& row : rows) {
    // Names the row in any failure, including those reported from inside both().
    SCOPED_TRACE(row.label);
    const std::string outcome = both(row.layout, *row.leaf, row.sent);
    if (!row.want.empty()) {
      EXPECT_EQ(outcome, row.want);
    }
  }
  (void)kOk;
}

// The point of the store: a bundle's roots are decoded only when chain
// building asks for their subject, the rest never.
TEST_F(TrustEquivalenceTest, OnlyTheRootsChainBuildingAsksForAreDecoded) {
  const Made root = make({"Root", newKey(), nullptr, true, -3600, 86400, true, 1});
  const Made intermediate = make({"Intermediate", newKey(), &root, true, -3600, 86400, true, 10});
  const Made leaf = make({"mx.test", newKey(), &intermediate, false, -3600, 86400, true, 20});
  std::string bundle;
  // Twenty roots with different names, all with serial 30. The root that is needed comes after
  // them, so finding it means getting past every other block.
  for (int i = 0; i < 20; ++i) bundle += pem(make({"Other " + std::to_string(i), newKey(), nullptr, true, -3600, 86400, true, 30}));
  bundle += pem(root);
  const fs::path file = root_ / "bundle.pem";
  // The temporary stream closes at the end of this statement, so the bundle is completely on disk
  // before trustRoots is called.
  std::ofstream(file) << bundle;
  // "none" is not created, so only the bundle can supply the root.
  const TrustLocations locations{file.string(), true, (root_ / "none").string(), false, {(root_ / "none").string()}};
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(trustRoots(context, locations).ok());
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // Nothing has been decoded into the store yet. Loading the bundle at once would have put 21
  // objects here.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
  EXPECT_EQ(verify(store, leaf, {&intermediate}), "ok 20 10 1");
  // Only the root was added. The intermediate came with the untrusted certificates and does not
  // enter the store.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  SSL_CTX_free(context);
}

// SSL_CERT_FILE names a file to trust: one that OpenSSL would not load fails
// the run, in the system's words where a system call failed; the system's
// bundle is passed over instead.
TEST(TrustRoots, ARequiredFileThatDoesNotLoadFails) {
  char pattern[] = "/tmp/postwick-trust-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  std::ofstream(root / "words.pem") << "no certificate here\n";
  std::ofstream(root / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAA!\n-----END CERTIFICATE-----\n";
  struct Row {
    std::string file;
    // The end of the message, after the file's path. The last row names a directory as the file
    // and expects the same words as a file without certificates.
    std::string want;
  } rows[] = {
      {(root / "missing.pem").string(), "no such file or directory"},
      {(root / "words.pem").string(), "no certificate or crl found"},
      {(root / "broken.pem").string(), "PEM lib"},
      {root.string(), "no certificate or crl found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    TrustLocations locations{row.file, true, root.string(), false, {root.string()}};
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    Status required = trustRoots(context, locations);
    // Putting "ok" in place of the message makes an unexpected success fail the comparison,
    // without reading an error that is not there.
    EXPECT_EQ(required.ok() ? "ok" : required.error().message, "load trusted certificates from " + row.file + ": " + row.want);
    // The same context and locations again with only this flag changed: what was an error must now
    // be passed over, so the failed call must leave the context usable.
    locations.fileIsRequired = false;
    EXPECT_TRUE(trustRoots(context, locations).ok());
    SSL_CTX_free(context);
  }
  // This test does not use the fixture, so it removes its directory itself.
  fs::remove_all(root);
}

}  // namespace
}  // namespace postwick
