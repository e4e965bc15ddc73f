# Daemon core and test client.
set(SHIM_PRELOAD "LD_PRELOAD=${PRELOAD_PREFIX}$<TARGET_FILE:syslog_shim>")
credgated_test(NAME unit_utils SOURCES unit/test_utils.cpp LIBS credgated_core ENV ${SHIM_PRELOAD})
credgated_test(NAME unit_dispatch SOURCES unit/test_dispatch.cpp LIBS credgated_core)
credgated_test(NAME integration_daemon SOURCES integration/test_daemon.cpp LIBS credgated_core
               INTEGRATION TIMEOUT 180)
credgated_test(NAME integration_request_path SOURCES integration/test_request_path.cpp
               LIBS credgated_core INTEGRATION TIMEOUT 180)
# testcredgated -v against each mechanism's refusals, PAM's through the wrapper.
credgated_test(NAME integration_testcredgated SOURCES integration/test_testcredgated.cpp
               LIBS credgated_core INTEGRATION
               ENV "NSS_WRAPPER_DISABLE_DEEPBIND=1" "PAM_WRAPPER_DISABLE_DEEPBIND=1"
                   "PAM_MATRIX_MODULE=${PAM_WRAPPER_MODULES}/pam_matrix.so"
                   "PAM_CGTEST_MODULE=$<TARGET_FILE:pam_cgtest>")
if(TARGET integration_testcredgated)
  add_dependencies(integration_testcredgated pam_cgtest credgated testcredgated syslog_shim)
endif()
if(TARGET integration_daemon)
  target_compile_definitions(integration_daemon PRIVATE CREDGATED_TEST_VERSION="${CREDGATED_VERSION_STRING}"
                             CREDGATED_TEST_MODULE_RELDIR="${CREDGATED_MODULE_RELDIR}")
endif()
