# Kerberos 5 mechanism: in process, and through the daemon, against a real MIT KDC.
add_library(kdc_fixture STATIC fixtures/kdc.cpp)
target_link_libraries(kdc_fixture PUBLIC testkit PkgConfig::KRB5)
credgated_sanitize(kdc_fixture)

credgated_test(NAME unit_auth_krb5 SOURCES unit/test_auth_krb5.cpp LIBS credgated_mech_krb5 kdc_fixture
               ENV "LD_PRELOAD=${PRELOAD_PREFIX}$<TARGET_FILE:syslog_shim>" TIMEOUT 120)
credgated_test(NAME integration_krb5 SOURCES integration/test_krb5_daemon.cpp
               LIBS kdc_fixture PkgConfig::KRB5 INTEGRATION TIMEOUT 180)
if(TARGET integration_krb5)
  add_dependencies(integration_krb5 credgated testcredgated)
  target_compile_definitions(integration_krb5 PRIVATE
    CREDGATED_TEST_CONF_FILE="${CREDGATED_CONF_FILE}" SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
