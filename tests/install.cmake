# The installed tree: staged with DESTDIR, relocated with --prefix, and the
# service files checked with systemd's own tools.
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
                   "MECHKIT_PLUGIN_PATH=")
