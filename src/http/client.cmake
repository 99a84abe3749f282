# The outgoing HTTP client. It sends each request through the fetch program (src/fetch), the
# only code that links libcurl, and links no HTTP or TLS library itself.
add_library(vantry_http_client STATIC ${CMAKE_CURRENT_LIST_DIR}/client.cpp ${CMAKE_CURRENT_LIST_DIR}/fetch_protocol.cpp)
target_include_directories(vantry_http_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantry_http_client PUBLIC vantry_base Threads::Threads)
add_dependencies(vantry_http_client vantry-fetch)
if(VANTRY_TESTS)
  # A test program finds the fetch program where this build put it; the helper names its own
  # (beside its executable) at start.
  target_compile_definitions(vantry_http_client PRIVATE VANTRY_FETCH_BUILT="$<TARGET_FILE:vantry-fetch>")
endif()

vantry_test(NAME client_test LABEL service SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
            LIBS vantry_http_client Threads::Threads)
vantry_test(NAME fetch_test LABEL service SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_test.cpp
            LIBS vantry_http_client vantry_testsupport Threads::Threads)
