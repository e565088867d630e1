// A name-service module for the end-to-end tests only, never installed:
// libnss_postwicktest.so.2 answers host lookups from the file that
// POSTWICK_TEST_NSS_HOSTS names ("ADDRESS NAME" lines, IPv4), read afresh at
// every lookup, as modules such as libvirt's read their lease files. Named in
// a test's private nsswitch.conf ("hosts: files postwicktest") and found
// through LD_LIBRARY_PATH.
#include <arpa/inet.h>
#include <netdb.h>
#include <nss.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The address of `name` in the module's file.
bool lookUp(const char* name, in_addr& address) {
  const char* path = std::getenv("POSTWICK_TEST_NSS_HOSTS");
  if (path == nullptr) return false;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    char text[64];
    char entry[256];
    found = std::sscanf(line, "%63s %255s", text, entry) == 2 && std::strcmp(entry, name) == 0 &&
            inet_pton(AF_INET, text, &address) == 1;
  }
  std::fclose(file);
  return found;
}

}  // namespace

extern "C" nss_status _nss_postwicktest_gethostbyname2_r(const char* name, int family, hostent* result, char* buffer,
                                                         std::size_t size, int* error, int* hostError) {
  in_addr address{};
  if (family != AF_INET || !lookUp(name, address)) {
    *error = ENOENT;
    *hostError = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  // The buffer holds the address list (aligned for pointers), the address
  // and the name.
  const std::size_t nameSize = std::strlen(name) + 1;
  const std::size_t skew = reinterpret_cast<std::uintptr_t>(buffer) % alignof(char*);
  const std::size_t pad = skew == 0 ? 0 : alignof(char*) - skew;
  if (size < pad + 3 * sizeof(char*) + sizeof address + nameSize) {
    *error = ERANGE;
    *hostError = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
  }
  char** list = reinterpret_cast<char**>(buffer + pad);
  char* bytes = reinterpret_cast<char*>(list + 3);
  std::memcpy(bytes, &address, sizeof address);
  char* copy = bytes + sizeof address;
  std::memcpy(copy, name, nameSize);
  list[0] = bytes;
  list[1] = nullptr;
  list[2] = nullptr;  // the empty alias list
  result->h_name = copy;
  result->h_aliases = list + 2;
  result->h_addrtype = AF_INET;
  result->h_length = sizeof address;
  result->h_addr_list = list;
  return NSS_STATUS_SUCCESS;
}

extern "C" nss_status _nss_postwicktest_gethostbyname_r(const char* name, hostent* result, char* buffer,
                                                        std::size_t size, int* error, int* hostError) {
  return _nss_postwicktest_gethostbyname2_r(name, AF_INET, result, buffer, size, error, hostError);
}
