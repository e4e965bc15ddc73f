# Kerberos 5 mechanism: in process, and through the daemon, against a real MIT KDC.
add_library(kdc_fixture STATIC fixtures/kdc.cpp)
target_link_libraries(kdc_fixture PUBLIC testkit PkgConfig::KRB5)
credgated_sanitize(kdc_fixture)

credgated_test(NAME unit_auth_krb5 SOURCES unit/test_auth_krb5.cpp LIBS credgated_mech_krb5 kdc_fixture
               ENV "LD_PRELOAD=${PRELOAD_PREFIX}$<TARGET_FILE:syslog_shim>" TIMEOUT 120)
# A KDC-locator plug-in the library loads from its own plug-in directory.
add_library(krb5_locate_test MODULE fixtures/krb5_locate_test.c)
set_target_properties(krb5_locate_test PROPERTIES PREFIX "")
target_link_libraries(krb5_locate_test PRIVATE PkgConfig::KRB5)
pkg_get_variable(KRB5_TEST_LIBDIR krb5 libdir)

credgated_test(NAME integration_krb5 SOURCES integration/test_krb5_daemon.cpp
               LIBS kdc_fixture PkgConfig::KRB5 INTEGRATION TIMEOUT 180)
if(TARGET integration_krb5)
  add_dependencies(integration_krb5 credgated testcredgated krb5_locate_test)
  target_compile_definitions(integration_krb5 PRIVATE
    CREDGATED_TEST_CONF_FILE="${CREDGATED_CONF_FILE}" SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LOCATE_PLUGIN="$<TARGET_FILE:krb5_locate_test>"
    KRB5_LOCATE_DIR="${KRB5_TEST_LIBDIR}/krb5/plugins/libkrb5")
endif()
