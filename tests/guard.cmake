# What wrong passwords cost: the daemon's settings file, delays, the
# negative cache and the admission of checks, through the real daemon.
credgated_test(NAME integration_guard SOURCES integration/test_guard_daemon.cpp
  LIBS slapdkit INTEGRATION TIMEOUT 180 SHARDS 3
  ENV "CREDGATEDCTL_BIN=$<TARGET_FILE:credgatedctl>")
if(TARGET integration_guard)
  target_compile_definitions(integration_guard PRIVATE
    CREDGATED_TEST_GUARD_FILE="${CREDGATED_GUARD_FILE}")
  add_dependencies(integration_guard credgated credgatedctl syslog_shim)
endif()
