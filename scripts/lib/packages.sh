# Installs Debian packages that are missing; does nothing when all are present.
# Usage: ensure_packages NAME...
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing postwick needs. Package names are the same on
# every Debian release: libclang-rt-dev is the sanitizer and fuzzer runtime
# of the release's default clang, whatever its version.
POSTWICK_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
)
POSTWICK_TEST_PACKAGES=(
  clang libclang-rt-dev  # the fuzzing build
  unicode-data python3 python3-aiosmtpd python3-trustme python3-pytest
  iproute2 util-linux mandoc man-db
  debhelper lintian shared-mime-info
  time  # GNU time: the peak memory of a run, in the e2e memory bounds
  netbase  # /etc/services: the e2e runs give a port by name
)
