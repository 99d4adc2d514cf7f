# Configures and builds the fuzz targets with clang in a build tree of their
# own, and empties the scratch corpus directories (<build dir>/corpus/<name>)
# that the runs write new inputs into, so that every run starts from the
# shipped seeds alone:
#   cmake -DSOURCE=<fuzz dir> -DBINARY=<build dir> -DCC=<clang> -DCXX=<clang++> -P build.cmake
foreach(var SOURCE BINARY CC CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja
          -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz targets failed")
endif()
include(${SOURCE}/targets.cmake)
set(targets)
foreach(target IN LISTS KALVEX_FUZZ_TARGETS)
  list(APPEND targets fuzz_${target})
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel 8 --target ${targets}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()
file(REMOVE_RECURSE ${BINARY}/corpus)
foreach(target IN LISTS KALVEX_FUZZ_TARGETS)
  file(MAKE_DIRECTORY ${BINARY}/corpus/${target})
endforeach()
