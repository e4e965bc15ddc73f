# Hostile local users and failing hosts, through the real daemon.
credgated_test(NAME integration_rundir SOURCES integration/test_rundir.cpp INTEGRATION
               SHARDS 2 TIMEOUT 180)
if(TARGET integration_rundir)
  add_dependencies(integration_rundir credgated syslog_shim)
endif()

# Damaged user database files under the sanitizers: one leak inside Berkeley
# DB's own verification is known and not ours.
if(TEST unit_credvault)
  set_property(TEST unit_credvault APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/lsan-libdb.supp:fast_unwind_on_malloc=0")
endif()

credgated_test(NAME integration_faults SOURCES integration/test_faults.cpp INTEGRATION
               SHARDS 2 TIMEOUT 180)
if(TARGET integration_faults)
  add_dependencies(integration_faults credgated syslog_shim)
  target_link_libraries(integration_faults PRIVATE pthread)
endif()

credgated_test(NAME integration_secrets INTEGRATION SHARDS 4 TIMEOUT 240
               SOURCES integration/test_secrets.cpp fixtures/imap_server.cpp)
if(TARGET integration_secrets)
  add_dependencies(integration_secrets credgated syslog_shim)
endif()

credgated_test(NAME integration_server_restart INTEGRATION SHARDS 2 TIMEOUT 180
               SOURCES integration/test_server_restart.cpp LIBS slapdkit kdc_fixture)
if(TARGET integration_server_restart)
  add_dependencies(integration_server_restart credgated syslog_shim)
  target_link_libraries(integration_server_restart PRIVATE pthread)
endif()
