# Daemon core and test client.
credgated_test(NAME unit_utils SOURCES unit/test_utils.cpp LIBS credgated_core)
