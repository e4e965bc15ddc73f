# Credential cache and its digest.
credgated_test(NAME unit_md5 SOURCES unit/test_md5.cpp LIBS credgated_core PkgConfig::CRYPTO)
credgated_test(NAME unit_cache SOURCES unit/test_cache.cpp LIBS credgated_core)
credgated_test(NAME integration_cache SOURCES integration/test_cache_daemon.cpp
               LIBS credgated_core INTEGRATION TIMEOUT 180)
