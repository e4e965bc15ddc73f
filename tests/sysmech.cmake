# System-account mechanisms: shadow and PAM.

# Conversation cases for the pam mechanism; loaded by PAM, so never sanitized.
add_library(pam_cgtest MODULE fixtures/pam_cgtest.c)
set_target_properties(pam_cgtest PROPERTIES PREFIX "")
target_link_libraries(pam_cgtest PRIVATE PkgConfig::PAM)

# In process, with the wrappers preloaded (the sanitizer runtime first).
set(SYSMECH_PRELOAD_ENV
  "NSS_WRAPPER_DISABLE_DEEPBIND=1"
  "PAM_WRAPPER_DISABLE_DEEPBIND=1"
  "PAM_MATRIX_MODULE=${PAM_WRAPPER_MODULES}/pam_matrix.so"
  "PAM_CGTEST_MODULE=$<TARGET_FILE:pam_cgtest>")

credgated_test(NAME unit_auth_shadow SOURCES unit/test_auth_shadow.cpp LIBS credgated_core
  ENV "LD_PRELOAD=${PRELOAD_PREFIX}${NSS_WRAPPER_LIB}:$<TARGET_FILE:syslog_shim>"
      ${SYSMECH_PRELOAD_ENV})
# The host's PAM modules (pam_rootok, pam_deny, pam_exec, ...), for stacks
# that libpam runs under the wrapper.
find_path(PAM_MODULE_DIR pam_rootok.so
  PATHS /usr/lib/x86_64-linux-gnu/security /lib/x86_64-linux-gnu/security NO_DEFAULT_PATH REQUIRED)
list(APPEND SYSMECH_PRELOAD_ENV "PAM_MODULE_DIR=${PAM_MODULE_DIR}")

credgated_test(NAME unit_pamscan SOURCES unit/test_pamscan.cpp LIBS credgated_mech_pam
  ENV "LD_PRELOAD=${PRELOAD_PREFIX}${PAM_WRAPPER_LIB}:$<TARGET_FILE:syslog_shim>"
      ${SYSMECH_PRELOAD_ENV})
credgated_test(NAME unit_auth_pam SOURCES unit/test_auth_pam.cpp LIBS credgated_mech_pam
  ENV "LD_PRELOAD=${PRELOAD_PREFIX}${PAM_WRAPPER_LIB}:$<TARGET_FILE:syslog_shim>"
      ${SYSMECH_PRELOAD_ENV})
add_dependencies(unit_auth_pam pam_cgtest)

# Through the real daemon and test client.
credgated_test(NAME integration_sysmech SOURCES integration/test_sysmech_daemon.cpp INTEGRATION
  ENV ${SYSMECH_PRELOAD_ENV} TIMEOUT 120)
if(TARGET integration_sysmech)
  add_dependencies(integration_sysmech pam_cgtest credgated testcredgated)
endif()
