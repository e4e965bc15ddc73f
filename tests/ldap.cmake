# LDAP mechanism.
set(LDAP_SHIM_PRELOAD "LD_PRELOAD=${PRELOAD_PREFIX}$<TARGET_FILE:syslog_shim>")
credgated_test(NAME unit_lak SOURCES unit/test_lak.cpp LIBS credgated_mech_ldap ENV ${LDAP_SHIM_PRELOAD})
add_dependencies(unit_lak syslog_shim)

# A real slapd, started by the tests themselves.
add_library(slapdkit STATIC fixtures/slapd.cpp)
target_link_libraries(slapdkit PUBLIC testkit PkgConfig::CRYPTO)
credgated_sanitize(slapdkit)
credgated_test(NAME unit_auth_ldap SOURCES unit/test_auth_ldap.cpp LIBS credgated_mech_ldap slapdkit
               ENV ${LDAP_SHIM_PRELOAD})
add_dependencies(unit_auth_ldap syslog_shim)
# The host's own LDAP client settings must not reach the code under test.
set(LDAP_TEST_ENV "LDAPNOINIT=1" ${LDAP_SHIM_PRELOAD})
credgated_test(NAME integration_lak_server SOURCES integration/test_lak_server.cpp
  LIBS credgated_mech_ldap slapdkit INTEGRATION ENV ${LDAP_TEST_ENV} TIMEOUT 120 SHARDS 2)
if(TARGET integration_lak_server)
  add_dependencies(integration_lak_server syslog_shim)
endif()
credgated_test(NAME integration_ldap_daemon SOURCES integration/test_ldap_daemon.cpp
  LIBS slapdkit INTEGRATION ENV "LDAPNOINIT=1" "GTEST_FILTER=-*LdapStalledFirst*" TIMEOUT 180
  SHARDS 4)
if(TARGET integration_ldap_daemon)
  add_dependencies(integration_ldap_daemon credgated testcredgated syslog_shim)
  # The stalled-first-server cases time the directories' answers against
  # ldap_timeout: they run alone, so a loaded host cannot make the second
  # server miss it.
  add_test(NAME integration_ldap_stalled COMMAND integration_ldap_daemon)
  set_tests_properties(integration_ldap_stalled PROPERTIES TIMEOUT 180 LABELS integration
    FIXTURES_REQUIRED test_tmp RUN_SERIAL TRUE
    ENVIRONMENT "${CREDGATED_TEST_ENV};LDAPNOINIT=1;GTEST_FILTER=*LdapStalledFirst*")
endif()
