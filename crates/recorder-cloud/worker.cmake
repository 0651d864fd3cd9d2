# The tests of the cloud worker with its uploads (tus), markers and bug reports, and the upload
# benchmark's client. Included by this component's CMakeLists.txt after the recorder_cloud target.
set(RECORDER_CLOUD_DIR ${CMAKE_CURRENT_LIST_DIR})

lumenta_add_tests(recorder_cloud_worker_tests
  SOURCES
    ${RECORDER_CLOUD_DIR}/tests/tus_test.cpp
    ${RECORDER_CLOUD_DIR}/tests/worker_test.cpp
    ${RECORDER_CLOUD_DIR}/tests/worker_markers_test.cpp
    ${RECORDER_CLOUD_DIR}/tests/worker_network_test.cpp
    ${RECORDER_CLOUD_DIR}/tests/worker_uploads_test.cpp
    ${RECORDER_CLOUD_DIR}/tests/worker_support.hpp
  LIBS recorder_cloud recorder_cloud_testing OpenSSL::Crypto)

# Not a test: tools/bench/upload/bench.mjs runs it beside the reference client.
add_executable(upload_bench ${RECORDER_CLOUD_DIR}/../../tools/bench/upload/upload_bench.cpp)
target_link_libraries(upload_bench PRIVATE recorder_cloud)
