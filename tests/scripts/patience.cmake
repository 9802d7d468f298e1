# The suite's patience read from made-up files of the kernel, and the probe whose lines it reads
# (cmake/patience_reading.cmake, cmake/patience_probe.sh): tests/cmake/patience_test.cmake.
add_test(NAME patience_reading
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/tests/cmake/patience_test.cmake)
test_time_limit(60 TESTS patience_reading)
