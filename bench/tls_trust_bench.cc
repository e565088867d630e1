// Start-up cost of the TLS trust store: OpenSSL's default verify paths parse
// the whole system bundle file on every run, while a lookup in the hashed
// certificate directory reads only the issuer's file when a chain is checked.
// The client uses the directory when it serves (see transport.cc).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

void BM_DefaultVerifyPaths(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_free(context);
  }
}
BENCHMARK(BM_DefaultVerifyPaths)->Unit(benchmark::kMicrosecond);

void BM_BundleFileOnly(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_file(context, X509_get_default_cert_file());
    SSL_CTX_free(context);
  }
}
BENCHMARK(BM_BundleFileOnly)->Unit(benchmark::kMicrosecond);

void BM_HashedDirectoryLookup(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_dir(context, X509_get_default_cert_dir());
    SSL_CTX_free(context);
  }
}
BENCHMARK(BM_HashedDirectoryLookup)->Unit(benchmark::kMicrosecond);

// What a verification then costs: finding one root by subject in the store.
void BM_FindRootInHashedDirectory(benchmark::State& state) {
  // Any root of the system store serves as the subject to look for.
  X509_STORE* bundle = X509_STORE_new();
  X509_STORE_load_file(bundle, X509_get_default_cert_file());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle);
  X509_NAME* subject = nullptr;
  for (int i = 0; i < sk_X509_OBJECT_num(objects) && subject == nullptr; ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) subject = X509_NAME_dup(X509_get_subject_name(cert));
  }
  X509_STORE_free(bundle);
  if (subject == nullptr) {
    state.SkipWithError("no system roots");
    return;
  }
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_path(store, X509_get_default_cert_dir());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, nullptr, nullptr);
    X509_OBJECT* found = X509_STORE_CTX_get_obj_by_subject(context, X509_LU_X509, subject);
    if (found == nullptr) {
      state.SkipWithError("root not found in the hashed directory");
      break;
    }
    X509_OBJECT_free(found);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
  }
  X509_NAME_free(subject);
}
BENCHMARK(BM_FindRootInHashedDirectory)->Unit(benchmark::kMicrosecond);

}  // namespace
