# Shared steps of the libFuzzer scripts (sourced): a fuzz project is built with
# clang apart from the main build, and each target runs for a fixed time.

# fuzz_start PROJECT_DIR SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY: builds the
# project's targets and sets src, build, secs, core and status (0) for the script.
# With VUN_FUZZ_BUILT=1 the targets are already in BUILD_DIR (the shared fuzz
# build of the tests, tests/support/fuzz_build.sh).
fuzz_start() {
    local here="$1"
    src="$2" build="$3" secs="${4:-4}" core="$5" status=0
    [ "${VUN_FUZZ_BUILT:-0}" = 1 ] && return 0
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVUN_SRC="$src" -DVUN_CORE_LIB="$core" \
        > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; return 1; }
    cmake --build "$build" -j 2 > "$build.build.log" 2>&1 || { tail -50 "$build.build.log"; return 1; }
}

# fuzz_run TARGET NAME CORPUS_DIR: runs one target for secs seconds; a finding
# (in $build/artifacts/NAME-*) sets status to 1. The seed is fixed (VUN_FUZZ_SEED
# overrides it) so that a CI finding repeats on the next run.
fuzz_run() {
    local target="$1" name="$2" corpus="$3"
    echo "== $target ($name)"
    mkdir -p "$build/artifacts"
    # A target linked with the shared sanitizer run time gets it preloaded,
    # so that it comes before the C++ library libFuzzer links.
    local runtime
    runtime=$(ldd "$build/$target" 2>/dev/null | awk '/libclang_rt\.asan/ { print $3 }')
    # -print_funcs=0: naming each newly covered function started the
    # symbolizer on the whole core library; a finding's stack is still named.
    LD_PRELOAD="$runtime" "$build/$target" -seed="${VUN_FUZZ_SEED:-1}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -print_funcs=0 \
        -artifact_prefix="$build/artifacts/$name-" "$corpus" > "$build/$name.log" 2>&1 ||
        { tail -40 "$build/$name.log"; status=1; }
    grep -E "stat::number_of_executed_units" "$build/$name.log" || true
}

# fuzz_finish: the script's exit.
fuzz_finish() {
    [ "$status" -eq 0 ] && echo "fuzzers: clean"
    exit "$status"
}
