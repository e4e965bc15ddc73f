# The installed tree: staged with DESTDIR, relocated with --prefix, and the
# service files checked with systemd's own tools. The same binary, as a test
# of its own, builds and stages a tree for /usr as the Debian package does.
find_program(SYSTEMD_ANALYZE systemd-analyze REQUIRED)
find_program(SYSTEMD_SYSUSERS systemd-sysusers REQUIRED)
find_program(SYSTEMD_TMPFILES systemd-tmpfiles REQUIRED)
string(TOLOWER "${CMAKE_BUILD_TYPE}" install_config)
credgated_test(NAME integration_install INTEGRATION SHARDS 1 TIMEOUT 240
               SOURCES integration/test_install.cpp
               LIBS mechkit_test_support
               ENV "CMAKE_COMMAND=${CMAKE_COMMAND}"
                   "CREDGATED_BUILD_DIR=${CMAKE_BINARY_DIR}"
                   "INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}"
                   "INSTALL_LIBDIR=${CMAKE_INSTALL_LIBDIR}"
                   "INSTALL_SBINDIR=${CMAKE_INSTALL_SBINDIR}"
                   "INSTALL_MANDIR=${CMAKE_INSTALL_MANDIR}"
                   "INSTALL_CONFIG=${install_config}"
                   "INSTALL_PROBE_SRC=${CMAKE_CURRENT_SOURCE_DIR}/integration/install_probe.c"
                   "SYSTEMD_ANALYZE=${SYSTEMD_ANALYZE}"
                   "SYSTEMD_SYSUSERS=${SYSTEMD_SYSUSERS}"
                   "SYSTEMD_TMPFILES=${SYSTEMD_TMPFILES}"
                   "READELF=${CMAKE_READELF}"
                   "SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                   "MECHKIT_PLUGIN_PATH=")
if(TARGET integration_install)
  get_test_property(integration_install ENVIRONMENT install_env)
  get_test_property(integration_install FIXTURES_REQUIRED install_fixtures)
  set_tests_properties(integration_install PROPERTIES
    ENVIRONMENT "${install_env};GTEST_FILTER=-SystemPrefix.*")
  add_test(NAME integration_install_usr COMMAND integration_install)
  set_tests_properties(integration_install_usr PROPERTIES TIMEOUT 900 LABELS integration
    FIXTURES_REQUIRED "${install_fixtures}"
    ENVIRONMENT "${install_env};GTEST_FILTER=SystemPrefix.*")
endif()
