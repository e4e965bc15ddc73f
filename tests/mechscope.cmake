# mechscope, run as a program against copies of the build's plug-ins. Not an
# integration test: it needs no server, so it also runs in the sanitizer build.
if(TARGET mechscope)
  credgated_test(NAME mechscope_program SOURCES integration/test_mechscope.cpp
                 ENV "MECHKIT_TEST_PLUGIN_DIR=${MECHKIT_BUILD_PLUGIN_DIR}"
                     "MECHKIT_PLUGIN_PATH=" "MECHSCOPE_BIN=$<TARGET_FILE:mechscope>")
  foreach(dep mechscope mechkit_anonymous mechkit_credvault mechkit_plain mechkit_login
              mechkit_external mechkit_crammd5 mechkit_scram)
    if(TARGET ${dep})
      add_dependencies(mechscope_program ${dep})
    endif()
  endforeach()
endif()
