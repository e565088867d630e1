#include "trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "file_descriptor.h"
#include "text.h"

namespace postwick {

bool isHashedCertificateName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool fits = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!fits) return false;
  }
  return true;
}

namespace {

// SSL_CERT_FILE or SSL_CERT_DIR: nullptr when unset or empty.
const char* trustVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::vector<std::string> splitDirectoryList(std::string_view list) {
  std::vector<std::string> directories;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty()) directories.emplace_back(entry);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return directories;
}

}  // namespace

TrustLocations trustLocations() {
  TrustLocations locations;
  const char* file = trustVariable(X509_get_default_cert_file_env());
  const char* dir = trustVariable(X509_get_default_cert_dir_env());
  locations.file = file != nullptr ? file : X509_get_default_cert_file();
  locations.fileIsRequired = file != nullptr;
  locations.directoryList = dir != nullptr ? dir : X509_get_default_cert_dir();
  locations.directoriesAreRequired = dir != nullptr;
  locations.directories = splitDirectoryList(locations.directoryList);
  return locations;
}

// Why the trust store is built as it is, and why it verifies exactly as
// OpenSSL's default loading does.
//
// The default loading reads the whole trust file into the store's cache when
// the context is made (X509_load_cert_crl_file: every PEM block decoded; if
// one fails to decode, nothing of the file is kept, on 3.0 as on 3.5), and
// adds a hashed-directory lookup that OpenSSL consults only for a subject the
// cache lacks. Chain building asks the store only by subject name: for the
// issuer of a certificate (get_issuer) and for every certificate of a subject
// (lookup_certs). What it is answered depends only on the cached objects with
// that subject, in the order they entered the cache, and on the lookups, when
// the cache holds none.
//
// Here the file is scanned first, with OpenSSL's own readers: PEM_read_bio
// finds where each block begins and ends, and each block is decoded once as
// the default loading decodes it, only in a library context without
// providers, so that no public key is decoded by them (the costly part on
// 3.0, some 150 us a root); OpenSSL decodes a key only opportunistically and
// keeps a certificate whose key does not decode, so a block decodes there
// exactly when it decodes in the default context. That decoding yields each
// block's subject. A file that does not decode whole,
// holds anything but certificates (CRLs, keys, blocks with headers) or cannot
// be read as a regular file is left to OpenSSL's own loading, as before.
//
// The store then keeps OpenSSL's own hashed-directory lookup, and hooks both
// questions: before OpenSSL answers one for subject S, every block of the
// file with subject S is decoded in the default context, as the default
// loading decodes it, and added to the cache in file order. So whenever
// OpenSSL looks at subject S, the cache holds the same file certificates of
// S, in the same order, as it would have from the start; and as the file's
// certificates of S are there, the directories are consulted exactly when
// they would be. One more step keeps the order where a directory's file
// holds a certificate of another subject than its name says (a misnamed
// file or a hash collision): before the directories may be searched for S,
// the files that OpenSSL's lookup would read for S (dir/HASH.0, .1, ... while
// the names exist, in every directory) are read too, and the file's blocks
// of every subject found there are added first, so no directory's
// certificate ever comes into the cache before the file's of its subject.
// (tests/trust_test.cc verifies a table of layouts both ways.)
namespace {

constexpr std::size_t kLargestLazyFile = 64u << 20;  // larger ones are OpenSSL's to read, as before

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using Name = std::unique_ptr<X509_NAME, NameFree>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct InfosFree {
  void operator()(STACK_OF(X509_INFO)* infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using Infos = std::unique_ptr<STACK_OF(X509_INFO), InfosFree>;

// A library context that decodes certificates but no keys: it loads only the
// null provider, so that OpenSSL loads no default one into it.
OSSL_LIB_CTX* contextWithoutKeys() {
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made != nullptr && OSSL_PROVIDER_load(made, "null") == nullptr) {
      OSSL_LIB_CTX_free(made);
      made = nullptr;
    }
    return made;
  }();
  return context;
}

bool isCertificateBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// The whole of a regular file of at most kLargestLazyFile bytes; nothing for
// any other, or when it cannot be read or held.
std::optional<std::string> readTrustFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > kLargestLazyFile) {
    return std::nullopt;
  }
  std::string text;
  try {
    text.resize(static_cast<std::size_t>(status.st_size) + 1);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) return std::nullopt;  // it grew while read
    const ssize_t n = ::read(file.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  return text;
}

// A trust file whose certificates are decoded on demand.
class LazyTrustFile {
 public:
  // Scans `text`; nothing when it is no file this class serves exactly.
  static std::unique_ptr<LazyTrustFile> scan(std::string text) {
    if (text.size() > INT_MAX || contextWithoutKeys() == nullptr) return nullptr;
    auto file = std::unique_ptr<LazyTrustFile>(new LazyTrustFile(std::move(text)));
    return file->scanBlocks() && !file->blocks_.empty() ? std::move(file) : nullptr;
  }

  // Adds to `store`, in file order and once, every certificate of the file
  // whose subject is `subject`.
  void add(X509_STORE* store, const X509_NAME* subject) {
    for (Block& block : blocks_) {
      if (block.added || X509_NAME_cmp(block.subject.get(), subject) != 0) continue;
      block.added = true;
      const Bio bio(BIO_new_mem_buf(text_.data() + block.begin, static_cast<int>(block.end - block.begin)));
      const Infos infos(bio ? PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, nullptr, nullptr, nullptr, nullptr)
                            : nullptr);
      for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        if (X509* cert = sk_X509_INFO_value(infos.get(), i)->x509) X509_STORE_add_cert(store, cert);
      }
    }
  }

 private:
  explicit LazyTrustFile(std::string text) : text_(std::move(text)) {}

  struct Block {
    std::size_t begin;  // where OpenSSL's reader starts on it (after the previous block)
    std::size_t end;
    Name subject;
    bool added = false;
  };

  // Where each block lies, as OpenSSL's PEM reader reads the file, and its
  // subject: every block a certificate without headers, decoded as the
  // default loading decodes it (PEM_X509_INFO_read_bio_ex: d2i_X509, or
  // d2i_X509_AUX for a trusted certificate), only without keys; and nothing
  // after the last but text without a start line, which ends the file for
  // the reader.
  bool scanBlocks() {
    const Bio bio(BIO_new_mem_buf(text_.data(), static_cast<int>(text_.size())));
    if (!bio) return false;
    std::size_t at = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long size = 0;
      const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &size) == 1;
      Name subject;
      if (read && isCertificateBlock(name) && *header == '\0') subject = decodedSubject(name, data, size);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!read) {
        const unsigned long error = ERR_peek_last_error();
        return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      }
      if (!subject) return false;
      char* rest = nullptr;
      const long left = BIO_get_mem_data(bio.get(), &rest);
      const std::size_t end = text_.size() - static_cast<std::size_t>(left);
      blocks_.push_back({at, end, std::move(subject)});
      at = end;
    }
  }

  static Name decodedSubject(const char* name, const unsigned char* data, long size) {
    X509* cert = X509_new_ex(contextWithoutKeys(), nullptr);
    const unsigned char* in = data;
    X509* decoded = cert == nullptr                                       ? nullptr
                    : std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(&cert, &in, size)
                                                                          : d2i_X509(&cert, &in, size);
    if (decoded == nullptr) {
      X509_free(cert);  // d2i has freed it already where it failed, and set it to null
      return nullptr;
    }
    Name subject(X509_NAME_dup(X509_get_subject_name(decoded)));
    X509_free(decoded);
    return subject;
  }

  std::string text_;
  std::vector<Block> blocks_;
};

// What a store of ours knows besides OpenSSL's own lookups.
struct LazyRoots {
  std::unique_ptr<LazyTrustFile> file;
  std::vector<std::string> directories;
  std::vector<Name> readAhead;  // subjects whose directory files were read ahead

  bool wasReadAhead(const X509_NAME* subject) const {
    return std::any_of(readAhead.begin(), readAhead.end(),
                       [&](const Name& name) { return X509_NAME_cmp(name.get(), subject) == 0; });
  }

  // Reads the files that OpenSSL's hashed-directory lookup reads for
  // `subject` and adds the trust file's certificates of every subject they
  // hold, before the lookup can add theirs.
  void readDirectoriesAhead(X509_STORE* store, const X509_NAME* subject) {
    if (directories.empty() || wasReadAhead(subject)) return;
    if (Name copy(X509_NAME_dup(subject)); copy) readAhead.push_back(std::move(copy));
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &hashed);
    if (hashed == 0) return;
    char name[32];
    for (const std::string& directory : directories) {
      for (int suffix = 0;; ++suffix) {
        std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
        const std::string path = directory + name;
        // OpenSSL's lookup goes on to the next suffix while the name exists
        // (3.0 stops at a file that does not load, 3.5 goes on): this reads
        // on as long as 3.5 does, which covers both.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) break;
        ERR_set_mark();
        if (const Bio in(BIO_new_file(path.c_str(), "r")); in) {
          while (X509* cert = PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr)) {
            file->add(store, X509_get_subject_name(cert));
            X509_free(cert);
          }
        }
        ERR_pop_to_mark();
      }
    }
  }

  void prepare(X509_STORE* store, const X509_NAME* subject) {
    if (!file) return;
    ERR_set_mark();
    file->add(store, subject);
    // OpenSSL consults the directories only for a subject its cache lacks
    // (3.0 and 3.5 alike: an expired root of the file is not passed over for
    // a valid one in a directory).
    X509_STORE_lock(store);
    const bool cached = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                                        subject) != nullptr;
    X509_STORE_unlock(store);
    if (!cached) readDirectoriesAhead(store, subject);
    ERR_pop_to_mark();
  }
};

int lazyRootsIndex() {
  static const int index = X509_STORE_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* roots, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<LazyRoots*>(roots);
      });
  return index;
}

LazyRoots* lazyRootsOf(X509_STORE_CTX* context) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  return store != nullptr ? static_cast<LazyRoots*>(X509_STORE_get_ex_data(store, lazyRootsIndex())) : nullptr;
}

// Chain building calls these from OpenSSL's C code, which an exception must
// not unwind through. Without the memory to prepare a subject the lookup is
// an error (X509_V_ERR_STORE_LOOKUP) rather than an answer from a store that
// may lack the subject's roots: the run fails, it never trusts less or more.
bool prepared(X509_STORE_CTX* context, const X509_NAME* subject) noexcept {
  try {
    if (LazyRoots* roots = lazyRootsOf(context)) roots->prepare(X509_STORE_CTX_get0_store(context), subject);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int getIssuer(X509** issuer, X509_STORE_CTX* context, X509* cert) {
  if (!prepared(context, X509_get_issuer_name(cert))) return -1;
  return X509_STORE_CTX_get1_issuer(issuer, context, cert);
}

STACK_OF(X509)* lookupCerts(X509_STORE_CTX* context, const X509_NAME* subject) {
  if (!prepared(context, subject)) return nullptr;
  return X509_STORE_CTX_get1_certs(context, subject);
}

// Why loading trusted certificates failed: the system's words when a system
// call failed (a missing file, say), else OpenSSL's reason.
std::string loadFailureReason() {
  const unsigned long last = ERR_peek_last_error();
  const char* words = last != 0 ? ERR_reason_error_string(last) : nullptr;
  std::string reason = words != nullptr ? words : "unknown error";
  while (unsigned long code = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(code)) reason = text::systemErrorText(static_cast<int>(ERR_GET_REASON(code)));
  }
  return reason;
}

}  // namespace

Status trustRoots(SSL_CTX* context, const TrustLocations& locations) {
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // The file is OpenSSL's to load where it is not one the lazy store serves
  // exactly: unreadable, not a regular file, holding no certificate, or one
  // whose blocks do not all decode.
  std::unique_ptr<LazyTrustFile> lazy;
  if (std::optional<std::string> text = readTrustFile(locations.file)) lazy = LazyTrustFile::scan(*std::move(text));
  ERR_clear_error();
  if (lazy) {
    auto roots = std::make_unique<LazyRoots>();
    roots->file = std::move(lazy);
    roots->directories = locations.directories;
    if (X509_STORE_set_ex_data(store, lazyRootsIndex(), roots.get()) != 1) return makeError("TLS set-up: out of memory");
    roots.release();
    X509_STORE_set_get_issuer(store, getIssuer);
    X509_STORE_set_lookup_certs(store, lookupCerts);
  } else if (SSL_CTX_load_verify_file(context, locations.file.c_str()) != 1 && locations.fileIsRequired) {
    return makeError("load trusted certificates from " + locations.file + ": " + loadFailureReason());
  }
  ERR_clear_error();
  X509_LOOKUP* directories = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if ((directories == nullptr ||
       X509_LOOKUP_add_dir(directories, locations.directoryList.c_str(), X509_FILETYPE_PEM) != 1) &&
      locations.directoriesAreRequired) {
    return makeError("load trusted certificates from " + locations.directoryList + ": " + loadFailureReason());
  }
  ERR_clear_error();
  return {};
}

// --- What verification may open -------------------------------------------

namespace {

// A directory that holds the final targets of at least this many hashed
// entries is a store of certificates (Debian's /usr/share/ca-certificates/
// mozilla, Arch's extracted cadir) and stays readable whole: one rule in
// place of one per root, each of which costs an open and a rule, some
// 0.3-0.4 ms for Debian's 140 roots. Fewer (a root linked in by hand from
// /opt, a tool's link) get a rule of their own each, and the rest of their
// directory stays out of reach.
constexpr std::size_t kCertificateStore = 8;

// Whether a listing's entry of this type is known to be no link.
bool isNoLink(unsigned char type) { return type != DT_LNK && type != DT_UNKNOWN; }

// Follows links as the kernel does when OpenSSL opens "dir/<hash>.N", in
// user space and with one short system call per hop: readlink of the link by
// the text that names its directory. A relative target is taken from that
// directory (its ".." as the kernel takes it, from the directory the text
// resolves to), an absolute one from the root. No descriptor is held between
// calls, so the walk needs one at most (a listing), whatever the layout and
// however many directories it meets. A directory met more than once is
// listed, once, so that which of its entries are no links is known without
// asking for each: the end of Debian's chains, 140 roots in one directory,
// costs one listing instead of 140 readlink calls. A directory met once (a
// root linked in by hand from a large one) is not listed: readlink failing
// with EINVAL finds the end.
class LinkFollower {
 public:
  // Tells which entries of `path` are no links, as a listing of it found.
  void know(const std::string& path, std::unordered_set<std::string> ends) {
    Directory& directory = directories_[path];
    directory.ends = std::move(ends);
    directory.listed = true;
  }

  // Where `name` in `directory` finally leads: the text of the directory
  // that holds it (as the chain names it) and its name there. Nothing when a
  // link is broken or the chain is longer than the kernel follows.
  struct End {
    std::string directory;
    std::string name;
  };
  std::optional<End> follow(std::string directory, std::string name) {
    char target[PATH_MAX];
    // The kernel gives up after 40 links in one lookup (ELOOP).
    for (int hop = 0; hop <= 40; ++hop) {
      Directory& at = directories_[directory];
      if (++at.visits == 2 && !at.listed) list(directory, at);
      if (at.listed && at.ends.count(name) != 0) return End{std::move(directory), std::move(name)};
      const std::string path = directory + "/" + name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0) return errno == EINVAL ? std::optional<End>(End{std::move(directory), std::move(name)}) : std::nullopt;
      if (static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
      const std::string_view link(target, static_cast<std::size_t>(n));
      const std::size_t slash = link.rfind('/');
      if (slash != std::string_view::npos) {
        const std::string_view parent = link.substr(0, slash);
        if (link.front() == '/') {
          directory.assign(parent.empty() ? std::string_view("/") : parent);
        } else {
          directory.append("/").append(parent);
        }
      }
      name.assign(link.substr(slash == std::string_view::npos ? 0 : slash + 1));
      // A target ending in "/", "." or ".." names a directory, from which no
      // certificate can be read.
      if (name.empty() || name == "." || name == "..") return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  struct Directory {
    int visits = 0;
    bool listed = false;
    std::unordered_set<std::string> ends;  // entries that are no links, once listed
  };

  // A directory that cannot be listed (no read right on it) is asked entry
  // by entry.
  static void list(const std::string& path, Directory& directory) {
    DIR* stream = ::opendir(path.c_str());
    if (stream == nullptr) return;
    while (const dirent* entry = ::readdir(stream)) {
      if (isNoLink(entry->d_type)) directory.ends.emplace(entry->d_name);
    }
    ::closedir(stream);
    directory.listed = true;
  }

  std::unordered_map<std::string, Directory> directories_;
};

// Adds where every entry of `directory` that OpenSSL may open by a
// subject-hash name finally leads, when it is a link (a regular file there
// is beneath the directory's own rule): whatever the layout, Debian's two
// hops into /usr/share/ca-certificates, Arch's relative links out of
// /etc/ssl, a root linked in by hand, this is what OpenSSL will open. The
// listing is closed before the first link is followed.
void addHashedLinkTargets(const std::string& directory, LinkFollower& follower, TrustFiles& files) {
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return;
  std::unordered_set<std::string> plain;
  std::vector<std::string> links;
  while (const dirent* entry = ::readdir(stream)) {
    if (isNoLink(entry->d_type)) {
      plain.emplace(entry->d_name);
    } else if (isHashedCertificateName(entry->d_name)) {
      links.emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  follower.know(directory, std::move(plain));

  std::vector<LinkFollower::End> ends;
  for (std::string& link : links) {
    if (std::optional<LinkFollower::End> end = follower.follow(directory, std::move(link))) ends.push_back(*std::move(end));
  }
  std::stable_sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.directory < b.directory; });
  for (std::size_t first = 0; first < ends.size();) {
    std::size_t last = first;
    while (last < ends.size() && ends[last].directory == ends[first].directory) ++last;
    if (last - first >= kCertificateStore) {
      files.stores.push_back(ends[first].directory);
    } else {
      for (std::size_t i = first; i < last; ++i) files.files.push_back(ends[i].directory + "/" + ends[i].name);
    }
    first = last;
  }
}

}  // namespace

TrustFiles filesVerificationMayOpen(const TrustLocations& locations) {
  TrustFiles files;
  files.files.push_back(locations.file);
  LinkFollower follower;
  for (const std::string& directory : locations.directories) {
    addHashedLinkTargets(directory, follower, files);
    files.directories.push_back(directory);
  }
  return files;
}

}  // namespace postwick
