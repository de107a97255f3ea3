# Threaded tests, run under ThreadSanitizer too: code-page and segment cursors
# in 8 threads; work blocks and syslog limits from 8 threads; cache starts,
# reorganisations and pins from 8 threads; texts of unnamed values per thread;
# converters activated and used from 8 threads while a ninth invalidates, and
# converting through the table, shortcut, 16-bit and Unicode methods;
# locale file searches on 8 threads; code-page rows looked up from 8 threads.
# The set-up of language and code page changes process-wide context; the
# loader's tests are compiled apart (below).
set(VUN_TEST_ALONE_codepage process_setup loader)
# Every page loaded in every variant and compared; the encoder swept over
# every code point against iconv; every pair of pages activated.
set(VUN_TEST_SLOW_codepage
    "AllPages.*:*UnicodePages*:RulePages.Gb18030AgainstIcu:Capacity.*:ConvEncoder.SingleBytePagesEncodeTheBmpAsIconvDoes:ConvActivation.EveryPairOfLoadablePages:ConvTab.*Jdk:ConvTab.Gb18030*:ConvUnicode.EveryScalarValueThroughEveryForm:ConvGb18030Jdk.*")
# Page-to-page runs against the JDK's conversions between the same charsets.
string(APPEND VUN_TEST_SLOW_codepage ":ConvChinesePairs.*")
# Whole repertoires against ICU, iconv, the JDK and Python, and every page in
# every variant against the resolver: reference comparisons, which the normal
# build runs and the sanitizer build leaves out. Malformed input, stops and
# substitutes, activations and the loader's bad input stay in both.
set(VUN_TEST_REFERENCE_codepage
    "AllPages.*:*UnicodePages.*:RulePages.Gb18030AgainstIcu:ConvEncoder.UnicodePagesEncodeEveryScalarValueAsIconvDoes")
string(APPEND VUN_TEST_REFERENCE_codepage
       ":ConvEncoder.SingleBytePagesEncodeTheBmpAsIconvDoes:ConvTab.DecodeAsTheJdk:ConvTab.EncodeTheBmpAsTheJdk"
       ":ConvTab.Gb18030EveryScalarAgainstPython:ConvGb18030Jdk.*:ConvChinesePairs.*:JapanesePairs.EveryJisX0208Character*"
       ":ConvU16.EveryBmpCharacterIntoSingleBytePagesAsIconv:ConvFlat.EveryByteAsTheTableAndIconv"
       ":*StandardSingleByte.*:StandardMultiByte.*:*NearStandard.*:*IcuOnly.*:FlatTables.EqualIconvBetweenThePages"
       ":FlatTablesLoaded.EveryTableEqualsTheLoadedPages")
set(VUN_TEST_THREADS_codepage f5data thread_work_block hooks cache_handover cache_options enum_names locale_tables conv_threads conv_queries
    conv_methods_threads)
# Flat converter decisions, stops and texts on 8 threads.
list(APPEND VUN_TEST_THREADS_codepage flat_converter)
# Table exports and neutral runs on three threads while the cache is invalidated.
list(APPEND VUN_TEST_THREADS_codepage conv_export_threads)
# Pins without a lock against reorganisations.
list(APPEND VUN_TEST_THREADS_codepage cache_pins)
# The thread library started for all of them, as the library's load does.
list(APPEND VUN_TEST_THREADS_codepage thread_library)

# The code-page data tests read the generated and the committed manifest, and
# the measured differences of the near-standard pages from iconv.
add_library(vun_cpdata_paths INTERFACE)
target_compile_definitions(vun_cpdata_paths INTERFACE
  VUN_F5_MANIFEST_BUILT="${CMAKE_BINARY_DIR}/cpdata/manifest.txt"
  VUN_F5_MANIFEST_COMMITTED="${PROJECT_SOURCE_DIR}/tools/cpdata/manifest.txt"
  VUN_NEAR_STANDARD_EXCEPTIONS="${CMAKE_CURRENT_LIST_DIR}/near_standard_exceptions.txt")
find_package(ICU REQUIRED COMPONENTS uc)
set(VUN_TEST_LIBS_codepage vun_cpdata_paths ICU::uc)

# Two runs of the generator write the same bytes. The generator is a host
# tool built without the sanitizers, so the sanitizer build need not run it again.
if(NOT VUN_SANITIZE)
add_test(NAME codepage_generator_deterministic
  COMMAND sh -c "set -e; d=$(mktemp -d); trap 'rm -rf $d' EXIT; mkdir $d/a $d/b;
    LC_ALL=C $0 $1 $d/a $d/a/manifest.txt; LC_ALL=de_DE.UTF-8 TZ=Asia/Tokyo $0 $1 $d/b $d/b/manifest.txt;
    diff -r $d/a $d/b"
    $<TARGET_FILE:vun_cpgen> ${PROJECT_SOURCE_DIR}/tools/cpdata)
endif()

# The generator refuses recipes that would make the loader loop, overrun or
# silently reuse a range slot.
foreach(fixture cycle long-list ranges30 long-attr missing-map long-sequence)
  add_test(NAME codepage_generator_refuses_${fixture}
    COMMAND sh -c "d=$(mktemp -d); trap 'rm -rf $d' EXIT; $0 $1 $d $d/manifest.txt $2 2>&1; test $? -ne 0"
      $<TARGET_FILE:vun_cpgen> ${PROJECT_SOURCE_DIR}/tools/cpdata
      ${CMAKE_CURRENT_LIST_DIR}/fixtures/${fixture}.txt)
endforeach()
set_tests_properties(codepage_generator_refuses_cycle PROPERTIES PASS_REGULAR_EXPRESSION "cycle through")
set_tests_properties(codepage_generator_refuses_long-list PROPERTIES PASS_REGULAR_EXPRESSION "more than 100 entries")
set_tests_properties(codepage_generator_refuses_ranges30 PROPERTIES PASS_REGULAR_EXPRESSION "more than 29 distinct ranges")
set_tests_properties(codepage_generator_refuses_long-attr PROPERTIES PASS_REGULAR_EXPRESSION "attribute longer than 20")
set_tests_properties(codepage_generator_refuses_missing-map PROPERTIES PASS_REGULAR_EXPRESSION "names missing map")
set_tests_properties(codepage_generator_refuses_long-sequence PROPERTIES PASS_REGULAR_EXPRESSION "longer than 10 bytes")

# The tables are compiled in: the library needs no ICU for them at run time.
add_test(NAME codepage_library_has_no_icu_for_tables
  COMMAND sh -c "readelf -d $0 | grep NEEDED | grep -q libicu && exit 1; nm -D --undefined-only $0 | grep -q ucnv_ && exit 1; exit 0"
    $<TARGET_FILE:vunhux3>)

# Pages dumped through the test resolver and compared with the JDK's charsets
# and Python's codecs; the measured differences are listed in
# reference_differences.txt. A missing reference is a loud skip locally and a
# failure in CI (VUN_CI set).
add_executable(codepage_f5dump ${CMAKE_CURRENT_LIST_DIR}/f5dump.cpp)
target_include_directories(codepage_f5dump PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(codepage_f5dump PRIVATE vunhux3_core GTest::gtest)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(Java 17 REQUIRED COMPONENTS Runtime)
# The conversion tests ask the JDK's charsets through JdkCodec.java.
string(JOIN " " vun_jvm_options ${VUN_TEST_JVM_OPTIONS})
target_compile_definitions(vun_cpdata_paths INTERFACE VUN_JAVA="${Java_JAVA_EXECUTABLE} ${vun_jvm_options}")
# Reference comparisons (label reference): the sanitizer build leaves them out.
if(NOT VUN_SANITIZE)
  add_test(NAME codepage_python_references
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/f5check.py $<TARGET_FILE:codepage_f5dump>
                   ${CMAKE_CURRENT_LIST_DIR}/reference_differences.txt)
  set_tests_properties(codepage_python_references PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "slow;reference")
  add_test(NAME codepage_jdk_references
           COMMAND ${Java_JAVA_EXECUTABLE} ${VUN_TEST_JVM_OPTIONS} ${CMAKE_CURRENT_LIST_DIR}/F5Check.java
                   $<TARGET_FILE:codepage_f5dump> ${CMAKE_CURRENT_LIST_DIR}/reference_differences.txt)
  set_tests_properties(codepage_jdk_references PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "slow;reference")
  # The same checkers on the tables the loader builds, page by page.
  add_test(NAME codepage_python_references_loaded
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/f5check.py $<TARGET_FILE:codepage_f5dump>
                   ${CMAKE_CURRENT_LIST_DIR}/reference_differences.txt)
  add_test(NAME codepage_jdk_references_loaded
           COMMAND ${Java_JAVA_EXECUTABLE} ${VUN_TEST_JVM_OPTIONS} ${CMAKE_CURRENT_LIST_DIR}/F5Check.java
                   $<TARGET_FILE:codepage_f5dump> ${CMAKE_CURRENT_LIST_DIR}/reference_differences.txt)
  set_tests_properties(codepage_python_references_loaded codepage_jdk_references_loaded PROPERTIES
                       ENVIRONMENT VUN_F5DUMP_LOADED=1 SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS "slow;reference")
  # The flat tables that join 0860 against the JDK (glibc has no IBM-838).
  add_test(NAME codepage_jdk_flat_tables
           COMMAND ${Java_JAVA_EXECUTABLE} ${VUN_TEST_JVM_OPTIONS} ${CMAKE_CURRENT_LIST_DIR}/FlatCheck.java
                   $<TARGET_FILE:codepage_f5dump> ${CMAKE_CURRENT_LIST_DIR}/reference_differences.txt)
  set_tests_properties(codepage_jdk_flat_tables PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS "fast;reference")
endif()

# libFuzzer target of the database code-page file reader.
vun_add_fuzzers(codepage_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# The report goldens are UTF-8 lines of at most 99 units without line ends
# inside, as a Python reader sees them.
add_test(NAME codepage_report_goldens_utf8
  COMMAND ${Python3_EXECUTABLE} -c "import glob, sys
files = glob.glob(sys.argv[1] + '/report_*.txt')
assert files, 'no goldens'
for f in files:
    text = open(f, encoding='utf-8', newline='').read()
    assert text.endswith('\\n') and '\\r' not in text, f
    for line in text[:-1].split('\\n'):
        assert 0 < len(line.encode('utf-16-le')) // 2 <= 99, (f, line)
print(len(files), 'goldens')" ${CMAKE_CURRENT_LIST_DIR}/fixtures)

# The Japanese conversions against Python's euc_jp, shift_jis and iso2022_jp.
add_executable(codepage_japanese_tool ${CMAKE_CURRENT_LIST_DIR}/japanese_tool.cpp)
target_include_directories(codepage_japanese_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(codepage_japanese_tool PRIVATE vunhux3_core)
add_test(NAME codepage_japanese_python
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/japanese_check.py
                 $<TARGET_FILE:codepage_japanese_tool>)

# The every-page comparison spends minutes in the test's own map look-ups when
# unoptimised: this file is compiled with optimisation, in a program of its own
# so that no unoptimised copy of the same inline helpers is linked in its place.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/loader_test.cpp PROPERTIES COMPILE_OPTIONS -O2
                            SKIP_PRECOMPILE_HEADERS ON)

# Cases that need a process of their own: this one compares the process's
# resident size before and after start and finish cycles, which what earlier
# cases left with the allocator moves.
set(VUN_TEST_ALONE_CASES_codepage "CacheTest.StartFinishCyclesDoNotGrow")
