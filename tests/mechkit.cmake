# libmechkit, the credvault access layer and credroster2. These binaries
# link libmechkit and never the daemon's code or the LDAP library.
add_library(mechkit_test_support STATIC unit/mechkit_test_support.cpp)
target_link_libraries(mechkit_test_support PUBLIC mechkit bdb testkit)
target_include_directories(mechkit_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/unit)
credgated_sanitize(mechkit_test_support)

# Shared objects the loader must refuse (not sanitized: they are dlopen'ed data).
add_library(mechkit_fixture_foreign MODULE unit/mechkit_fixture_foreign.c)
add_library(mechkit_fixture_badabi MODULE unit/mechkit_fixture_badabi.c)
foreach(t mechkit_fixture_foreign mechkit_fixture_badabi)
  target_compile_options(${t} PRIVATE -fno-sanitize=all)
endforeach()

set(MECHKIT_TEST_ENV
  "MECHKIT_TEST_PLUGIN_DIR=${MECHKIT_BUILD_PLUGIN_DIR}"
  "MECHKIT_FOREIGN_LIB=$<TARGET_FILE:mechkit_fixture_foreign>"
  "MECHKIT_BADABI_LIB=$<TARGET_FILE:mechkit_fixture_badabi>"
  "MECHKIT_PLUGIN_PATH="
  "CREDROSTER_BIN=$<TARGET_FILE:credroster2>")

credgated_test(NAME unit_credvault SOURCES unit/test_credvault.cpp
               LIBS credvault mechkit_test_support ENV ${MECHKIT_TEST_ENV})
credgated_test(NAME unit_mechkit SOURCES unit/test_mechkit.cpp
               LIBS credvault mechkit_test_support ENV ${MECHKIT_TEST_ENV})
add_dependencies(unit_mechkit mechkit_anonymous mechkit_credvault
                 mechkit_fixture_foreign mechkit_fixture_badabi)
credgated_test(NAME integration_credroster INTEGRATION
               SOURCES integration/test_credroster.cpp
               LIBS mechkit_test_support ENV ${MECHKIT_TEST_ENV})
if(TARGET integration_credroster)
  add_dependencies(integration_credroster credroster2 mechkit_credvault syslog_shim
                   mechkit_fixture_foreign)
endif()

# Mechanism plug-ins through whole exchanges.
# A plug-in whose secret setting fails on purpose after its write.
add_library(mechkit_fixture_failset MODULE unit/mechkit_fixture_failset.cpp)
target_link_libraries(mechkit_fixture_failset PRIVATE mechkit_headers)
set_target_properties(mechkit_fixture_failset PROPERTIES CXX_VISIBILITY_PRESET hidden)
credgated_sanitize(mechkit_fixture_failset)
credgated_test(NAME unit_mechanisms SOURCES unit/test_mechanisms.cpp
               LIBS credvault mechkit_test_support mechkit_plugin_util
               ENV ${MECHKIT_TEST_ENV} "MECHKIT_FAILSET_LIB=$<TARGET_FILE:mechkit_fixture_failset>")
add_dependencies(unit_mechanisms mechkit_anonymous mechkit_credvault mechkit_plain mechkit_login
                 mechkit_external mechkit_crammd5 mechkit_scram mechkit_fixture_failset)

# credscribe2 from pipes and at a pseudo-terminal.
credgated_test(NAME integration_credscribe INTEGRATION SHARDS 2
               SOURCES integration/test_credscribe.cpp
               LIBS mechkit_test_support
               ENV ${MECHKIT_TEST_ENV} "CREDSCRIBE_BIN=$<TARGET_FILE:credscribe2>")
if(TARGET integration_credscribe)
  add_dependencies(integration_credscribe credscribe2 credroster2 mechkit_credvault mechkit_plain
                   mechkit_login mechkit_crammd5 mechkit_scram)
endif()
if(NOT CREDGATED_SANITIZE)
  add_test(NAME integration_credscribe_tty
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/integration/credscribe_tty.py)
  set_tests_properties(integration_credscribe_tty PROPERTIES TIMEOUT 120 LABELS integration
    FIXTURES_REQUIRED test_tmp
    ENVIRONMENT "${MECHKIT_TEST_ENV};CREDGATED_TEST_TMP=${CREDGATED_TEST_TMP};CREDSCRIBE_BIN=$<TARGET_FILE:credscribe2>")
endif()
credgated_test(NAME integration_scram_interop INTEGRATION SHARDS 1
               SOURCES integration/test_scram_interop.cpp
               LIBS mechkit_test_support
               ENV ${MECHKIT_TEST_ENV}
                   "SCRAM_PEER=${CMAKE_CURRENT_SOURCE_DIR}/integration/scram_peer.pl")
if(TARGET integration_scram_interop)
  add_dependencies(integration_scram_interop mechkit_credvault mechkit_crammd5 mechkit_scram)
endif()
