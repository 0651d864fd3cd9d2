# Tests of the capture-session controller and of the headless session modes.
lumenta_add_tests(lumenta_session_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_controller_test.cpp
  LIBS lumenta_core)

# Three processes (the stand-in service, a host and a guest) for tens of seconds: its own
# executable, so that it gets a longer time limit than the other tests.
add_executable(lumenta_session_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/tests/session_e2e_test.cpp)
target_link_libraries(lumenta_session_e2e_tests PRIVATE recorder_cloud_testing OpenSSL::Crypto
  PkgConfig::CPP_HTTPLIB GTest::gtest GTest::gtest_main)
target_compile_definitions(lumenta_session_e2e_tests PRIVATE LUMENTA_EXE="$<TARGET_FILE:lumenta>")
add_dependencies(lumenta_session_e2e_tests lumenta)
gtest_discover_tests(lumenta_session_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# `lumenta --record` and the session modes stopped by SIGINT, SIGTERM and SIGHUP: processes that
# record for tens of seconds, so a longer time limit too.
add_executable(lumenta_signal_tests ${CMAKE_CURRENT_LIST_DIR}/tests/signal_test.cpp)
target_link_libraries(lumenta_signal_tests PRIVATE recorder_core recorder_capture recorder_cloud_testing OpenSSL::Crypto
  GTest::gtest GTest::gtest_main)
target_compile_definitions(lumenta_signal_tests PRIVATE LUMENTA_EXE="$<TARGET_FILE:lumenta>")
add_dependencies(lumenta_signal_tests lumenta)
gtest_discover_tests(lumenta_signal_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-RecordSignal.AStopAndContinue*"
                     PROPERTIES TIMEOUT 600)
# Frames kept after a stop and continue of the process: beside the suite's parallel encodes it would
# measure the machine rather than the pacing.
gtest_discover_tests(lumenta_signal_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "RecordSignal.AStopAndContinue*"
                     PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

# The session modes against a service that drips its answers or loses its state mid-upload.
add_executable(lumenta_session_network_tests ${CMAKE_CURRENT_LIST_DIR}/tests/session_network_test.cpp)
target_link_libraries(lumenta_session_network_tests PRIVATE recorder_cloud_testing OpenSSL::Crypto
  PkgConfig::CPP_HTTPLIB GTest::gtest GTest::gtest_main)
target_compile_definitions(lumenta_session_network_tests PRIVATE LUMENTA_EXE="$<TARGET_FILE:lumenta>")
add_dependencies(lumenta_session_network_tests lumenta)
gtest_discover_tests(lumenta_session_network_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# The session modes when one answer of the service fails, when it never comes, when a player's own
# recording fails: one test per case, so that ctest runs the cases side by side.
add_executable(lumenta_session_failure_tests ${CMAKE_CURRENT_LIST_DIR}/tests/session_failures_test.cpp)
target_link_libraries(lumenta_session_failure_tests PRIVATE recorder_core recorder_cloud_testing OpenSSL::Crypto
  GTest::gtest GTest::gtest_main)
target_compile_definitions(lumenta_session_failure_tests PRIVATE LUMENTA_EXE="$<TARGET_FILE:lumenta>")
add_dependencies(lumenta_session_failure_tests lumenta)
gtest_discover_tests(lumenta_session_failure_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# Not a test: measures the start skew of synchronised takes between two players (see its header).
add_executable(session_skew_bench ${CMAKE_CURRENT_LIST_DIR}/../../tools/bench/session/session_skew_bench.cpp)
target_include_directories(session_skew_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(session_skew_bench PRIVATE recorder_cloud_testing OpenSSL::Crypto fmt::fmt)
target_compile_definitions(session_skew_bench PRIVATE LUMENTA_EXE="$<TARGET_FILE:lumenta>")
add_dependencies(session_skew_bench lumenta)
set_target_properties(session_skew_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
