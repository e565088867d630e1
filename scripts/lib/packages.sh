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
  # Installing a mail server must leave no system mail service behind: for
  # postfix, debconf is told "No configuration" (no /etc/postfix/main.cf, so
  # the system's service cannot start), and while the packages install, a
  # policy-rc.d that denies every service start stands in place unless one is
  # there already. Tests and the benchmark run private instances of their own.
  local mail_server=
  [[ " ${missing[*]} " != *" postfix "* ]] || mail_server=1
  # A subshell, so that its EXIT trap removes the guard whatever ends it.
  (
    set -e
    if [ -n "$mail_server" ]; then
      echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
      if [ ! -e /usr/sbin/policy-rc.d ]; then
        trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
        printf '#!/bin/sh\n# postwick: no service starts while its packages install.\nexit 101\n' |
          "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
        "${sudo[@]}" chmod 755 /usr/sbin/policy-rc.d
      fi
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  )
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
  postfix sasl2-bin libsasl2-modules  # a private Postfix with Cyrus SASL for the e2e deliveries
)
