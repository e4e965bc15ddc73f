# Configuration file reader.
credgated_test(NAME unit_cfile SOURCES unit/test_cfile.cpp LIBS credgated_core)
