# Sourced by scripts/fuzz and scripts/sanitize: the one tree they share,
# built with clang-16 under AddressSanitizer and UndefinedBehaviorSanitizer
# with coverage for libFuzzer, so its libraries are compiled once for the
# fuzz targets and the sanitized suites alike.
SANITIZED_TREE=${CORVANE_ASAN_BUILD_DIR:-build-asan}

# -O1 keeps the instrumented code fast enough to fuzz and its reports exact
# (file and line in every one); no NDEBUG, so the assertions of the code
# under test hold too. Warnings are the normal build's gate: the
# instrumentation brings false ones of its own.
configure_sanitized_tree() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$SANITIZED_TREE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_SANITIZE=address,undefined -DCORVANE_FUZZ=ON -DCORVANE_WERROR=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
}
