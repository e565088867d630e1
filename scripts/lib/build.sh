# The release build tree shared by the test command, the demo and the
# benchmark, configured the same way by each so none reconfigures it for the
# others. Run from the project root.
POSTWICK_RELEASE_BUILD=build/release
configure_release() {
  cmake -S . -B "$POSTWICK_RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPOSTWICK_WERROR=ON -DPOSTWICK_TEST_PREFIX=release. "$@"
}
