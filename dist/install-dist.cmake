# Runs at install time: CMAKE_INSTALL_PREFIX is the prefix of this install.
set(CG_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(CG_PREFIX STREQUAL "/usr")
  set(CG_SYSCONFDIR "/etc")
else()
  set(CG_SYSCONFDIR "${CG_PREFIX}/etc")
endif()
set(CG_SBINDIR "${CG_PREFIX}/${CG_SBINDIR_REL}")
set(CG_CONF_FILE "${CG_SYSCONFDIR}/credgated.conf")
set(CG_ENV_FILE "${CG_SYSCONFDIR}/default/credgated")
set(CG_GUARD_FILE "${CG_SYSCONFDIR}/credgated-guard.conf")
set(CG_UNIT_DIR "${CG_PREFIX}/lib/systemd/system")
# Linux hands each connection to one process waiting in accept(), so there
# the accept lock buys nothing and costs throughput (see the comment below).
if(CG_SYSTEM STREQUAL "Linux")
  set(CG_DEFAULT_OPTIONS "-l")
  set(CG_LOCK_COMMENT "# -l: no accept lock. On Linux the kernel hands each connection to one waiting
# process, so the lock only serialises accept(): measured with 5 processes, it
# cut throughput by about 30% at 8 concurrent clients and by half at 64 (cache
# hits), and by 40-55% with a password check per request. Remove -l only on a
# system whose accept() wakes every process at once.")
else()
  set(CG_DEFAULT_OPTIONS "")
  set(CG_LOCK_COMMENT "# -l (no accept lock) is left out: add it where accept() wakes one process.")
endif()

file(MAKE_DIRECTORY "${CG_WORK_DIR}")
configure_file("${CG_SOURCE_DIR}/credgated.service.in" "${CG_WORK_DIR}/credgated.service" @ONLY)
configure_file("${CG_SOURCE_DIR}/credgated-metrics.service.in"
               "${CG_WORK_DIR}/credgated-metrics.service" @ONLY)
configure_file("${CG_SOURCE_DIR}/credgated.tmpfiles.in" "${CG_WORK_DIR}/tmpfiles/credgated.conf" @ONLY)
configure_file("${CG_SOURCE_DIR}/credgated.sysusers" "${CG_WORK_DIR}/sysusers/credgated.conf" COPYONLY)
configure_file("${CG_SOURCE_DIR}/credgated.default.in" "${CG_WORK_DIR}/credgated" @ONLY)

set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${CG_UNIT_DIR}" TYPE FILE ${mode}
     FILES "${CG_WORK_DIR}/credgated.service" "${CG_WORK_DIR}/credgated-metrics.service"
           "${CG_SOURCE_DIR}/credgated-metrics.timer")
file(INSTALL DESTINATION "${CG_PREFIX}/lib/tmpfiles.d" TYPE FILE ${mode}
     FILES "${CG_WORK_DIR}/tmpfiles/credgated.conf")
file(INSTALL DESTINATION "${CG_PREFIX}/lib/sysusers.d" TYPE FILE ${mode}
     FILES "${CG_WORK_DIR}/sysusers/credgated.conf")
file(INSTALL DESTINATION "${CG_SYSCONFDIR}" TYPE FILE ${mode}
     FILES "${CG_SOURCE_DIR}/credgated.conf.sample")
# An administrator's settings survive a reinstall. The configuration starts
# as the all-commented sample (all defaults), readable by root only since it
# may come to hold a bind password.
if(EXISTS "$ENV{DESTDIR}${CG_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${CG_ENV_FILE}")
else()
  file(INSTALL DESTINATION "${CG_SYSCONFDIR}/default" TYPE FILE ${mode}
       FILES "${CG_WORK_DIR}/credgated")
endif()
if(EXISTS "$ENV{DESTDIR}${CG_CONF_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${CG_CONF_FILE}")
else()
  configure_file("${CG_SOURCE_DIR}/credgated.conf.sample" "${CG_WORK_DIR}/conf/credgated.conf"
                 COPYONLY)
  file(INSTALL DESTINATION "${CG_SYSCONFDIR}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${CG_WORK_DIR}/conf/credgated.conf")
endif()
# The daemon's own settings, shipped on; an administrator's copy is kept.
if(EXISTS "$ENV{DESTDIR}${CG_GUARD_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${CG_GUARD_FILE}")
else()
  file(INSTALL DESTINATION "${CG_SYSCONFDIR}" TYPE FILE ${mode}
       FILES "${CG_SOURCE_DIR}/credgated-guard.conf")
endif()
