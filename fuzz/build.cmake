# Configures and builds the fuzz targets with clang in a build tree of their
# own: cmake -DSOURCE=<fuzz dir> -DBINARY=<build dir> -DCC=<clang> -DCXX=<clang++> -P build.cmake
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
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target fuzz_dns_reply fuzz_frame_decoder fuzz_xml_answer
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()
