# The rimap mechanism: in process against scripted servers; through the daemon
# against a real IMAP server.

credgated_test(NAME unit_auth_rimap SOURCES unit/test_auth_rimap.cpp LIBS credgated_mech_rimap
  SHARDS 2 TIMEOUT 120
  ENV "LD_PRELOAD=${PRELOAD_PREFIX}${NSS_WRAPPER_LIB}:$<TARGET_FILE:syslog_shim>"
      "NSS_WRAPPER_DISABLE_DEEPBIND=1"
      "NSS_WRAPPER_HOSTS=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/rimap_hosts")
add_dependencies(unit_auth_rimap syslog_shim)

credgated_test(NAME integration_rimap INTEGRATION SHARDS 4 TIMEOUT 180
  SOURCES integration/test_rimap_daemon.cpp fixtures/imap_server.cpp)
if(TARGET integration_rimap)
  add_dependencies(integration_rimap credgated testcredgated syslog_shim)
endif()
