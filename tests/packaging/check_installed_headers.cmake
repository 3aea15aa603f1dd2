# The installed headers carry the interface only: no hook this project's tests reach the
# driver through. Run with -DPREFIX=<install prefix>.
file(GLOB headers ${PREFIX}/include/libovrin/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${PREFIX}/include/libovrin")
endif()
foreach(header ${headers})
  file(STRINGS ${header} hooks REGEX "TestAccess|DarkPollInterval|ovrin_tuning|drivertuning")
  if(hooks)
    message(FATAL_ERROR "${header} exposes test hooks: ${hooks}")
  endif()
endforeach()
