# Crash and error reports: the client, its log layer and the crash folder.
add_library(lumenta_crash_report STATIC
  src/lumenta/crash_report/client.cpp
  src/lumenta/crash_report/crash_capture.cpp
  src/lumenta/crash_report/dsn.cpp
  src/lumenta/crash_report/event.cpp
  src/lumenta/crash_report/transport.cpp
)
target_include_directories(lumenta_crash_report PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(lumenta_crash_report PUBLIC recorder_core recorder_http nlohmann_json::nlohmann_json)
target_link_libraries(lumenta_core PUBLIC lumenta_crash_report)

# A test program that crashes on purpose, so that tests can crash a child process; never installed.
add_executable(crash_report_crasher tests/crash_report_crasher.cpp)
target_link_libraries(crash_report_crasher PRIVATE lumenta_crash_report)

lumenta_add_tests(crash_report_tests
  SOURCES
    tests/crash_report_dsn_test.cpp
    tests/crash_report_event_test.cpp
    tests/crash_report_client_test.cpp
    tests/crash_report_transport_test.cpp
    tests/crash_report_crash_test.cpp
  LIBS lumenta_crash_report PkgConfig::CPP_HTTPLIB)
target_compile_definitions(crash_report_tests PRIVATE
  LUMENTA_EXE="$<TARGET_FILE:lumenta>"
  CRASHER_EXE="$<TARGET_FILE:crash_report_crasher>")
add_dependencies(crash_report_tests lumenta crash_report_crasher)
