# Hostile local users and failing hosts, through the real daemon.
credgated_test(NAME integration_rundir SOURCES integration/test_rundir.cpp INTEGRATION
               SHARDS 2 TIMEOUT 180)
if(TARGET integration_rundir)
  add_dependencies(integration_rundir credgated syslog_shim)
endif()
