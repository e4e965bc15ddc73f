# Man pages: each renders without warnings, and a program's SYNOPSIS names
# exactly the options the program parses (learnt through a preloaded getopt).
add_library(getopt_shim SHARED fixtures/getopt_shim.c)
target_compile_options(getopt_shim PRIVATE -fno-sanitize=all)
find_program(GROFF groff REQUIRED)
set(MAN_PROGRAMS "")
foreach(prog credgated testcredgated credgatedctl credroster2 credscribe2 mechscope)
  if(TARGET ${prog})
    list(APPEND MAN_PROGRAMS "${prog}=$<TARGET_FILE:${prog}>")
  endif()
endforeach()
string(REPLACE ";" "," MAN_PROGRAMS "${MAN_PROGRAMS}")
credgated_test(NAME integration_manpages INTEGRATION SHARDS 1 TIMEOUT 120
               SOURCES integration/test_manpages.cpp
               ENV "MAN_DIR=${PROJECT_SOURCE_DIR}/docs"
                   "SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                   "MAN_PROGRAMS=${MAN_PROGRAMS}"
                   "GROFF=${GROFF}"
                   "GETOPT_SHIM_LIB=$<TARGET_FILE:getopt_shim>")
if(TARGET integration_manpages)
  add_dependencies(integration_manpages getopt_shim)
endif()
