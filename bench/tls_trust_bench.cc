// Start-up cost of the TLS trust store with the system's roots: OpenSSL's
// default verify paths decode the whole system bundle on every run; the
// client's store (trust.h) scans it and decodes only the roots that chain
// building asks for, with the same outcome. Each case also finds one root by
// subject, as verifying a server does (the system's first root verified as
// its own chain).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "trust.h"

namespace {

// A root of the system's bundle, to verify.
X509* systemRoot() {
  static X509* root = [] {
    X509_STORE* bundle = X509_STORE_new();
    X509_STORE_load_file(bundle, X509_get_default_cert_file());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle);
    X509* found = nullptr;
    for (int i = 0; i < sk_X509_OBJECT_num(objects) && found == nullptr; ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
        X509_up_ref(cert);
        found = cert;
      }
    }
    X509_STORE_free(bundle);
    return found;
  }();
  return root;
}

bool verifyOneRoot(SSL_CTX* context) {
  X509_STORE_CTX* verification = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verification, SSL_CTX_get_cert_store(context), systemRoot(), nullptr);
  const bool verified = X509_verify_cert(verification) == 1;
  X509_STORE_CTX_free(verification);
  return verified;
}

template <typename Load>
void measure(benchmark::State& state, Load load, bool verify) {
  if (systemRoot() == nullptr) {
    state.SkipWithError("no system roots");
    return;
  }
  for (auto _ : state) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    load(context);
    if (verify && !verifyOneRoot(context)) {
      state.SkipWithError("the root did not verify");
      SSL_CTX_free(context);
      break;
    }
    SSL_CTX_free(context);
  }
}

void defaultPaths(SSL_CTX* context) { SSL_CTX_set_default_verify_paths(context); }
void lazyStore(SSL_CTX* context) { (void)postwick::trustRoots(context, postwick::trustLocations()); }
// What the client did before: the hashed directory alone where it serves,
// which is not the default loading's outcome (a root only in the bundle, an
// expired root in the bundle beside a valid one in the directory).
void directoryAlone(SSL_CTX* context) { SSL_CTX_load_verify_dir(context, X509_get_default_cert_dir()); }

void BM_DefaultVerifyPaths(benchmark::State& state) { measure(state, defaultPaths, false); }
void BM_DefaultVerifyPathsAndOneRoot(benchmark::State& state) { measure(state, defaultPaths, true); }
void BM_LazyStore(benchmark::State& state) { measure(state, lazyStore, false); }
void BM_LazyStoreAndOneRoot(benchmark::State& state) { measure(state, lazyStore, true); }
void BM_DirectoryAloneAndOneRoot(benchmark::State& state) { measure(state, directoryAlone, true); }
BENCHMARK(BM_DefaultVerifyPaths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DefaultVerifyPathsAndOneRoot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LazyStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LazyStoreAndOneRoot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectoryAloneAndOneRoot)->Unit(benchmark::kMicrosecond);

}  // namespace
