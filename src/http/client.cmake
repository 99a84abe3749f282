# The outgoing HTTP client over libcurl: the only code that includes libcurl.
add_library(vantry_http_client STATIC ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_include_directories(vantry_http_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantry_http_client PUBLIC vantry_base PRIVATE CURL::libcurl)

vantry_test(NAME client_test LABEL service SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
            LIBS vantry_http_client Threads::Threads)
