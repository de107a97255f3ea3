# Shared steps of the libFuzzer scripts (sourced): each target of a folder,
# built by the shared fuzz build, runs for a fixed time.

# fuzz_start SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY: sets src, build,
# secs, core and status (0) for the script. The targets are already in
# BUILD_DIR: the sanitizer build's test fuzz_build builds every folder's
# (tests/support/fuzz_build.sh), and ./dev fuzz builds them before it runs a
# folder's script.
fuzz_start() {
    src="$1" build="$2" secs="${3:-4}" core="$4" status=0
    [ -f "$build/cmake_install.cmake" ] && return 0
    echo "no fuzz targets in $build: the sanitizer build's test fuzz_build builds them; ./dev fuzz FOLDER SECONDS" \
        "builds and runs a folder's" >&2
    return 1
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
