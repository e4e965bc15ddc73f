# The control tool against the real daemon; promtool checks its Prometheus text.
find_program(PROMTOOL promtool REQUIRED)
if(TARGET credgatedctl)
  credgated_test(NAME integration_ctl SOURCES integration/test_ctl_daemon.cpp
                 INTEGRATION TIMEOUT 180
                 ENV "CREDGATEDCTL_BIN=$<TARGET_FILE:credgatedctl>" "PROMTOOL=${PROMTOOL}")
endif()
credgated_test(NAME unit_stats SOURCES unit/test_stats.cpp LIBS credgated_core)
credgated_test(NAME unit_flush SOURCES unit/test_flush.cpp LIBS credgated_core)
credgated_test(NAME unit_ctl SOURCES unit/test_ctl.cpp LIBS credgated_core)
