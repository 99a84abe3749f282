# The content server (ranges, conditional requests, Content-Type by extension or sniffing) and
# the MIME table, used by the file service's downloads and listings. Request, Response and
# Headers come from the engine's library.
add_library(vantry_http_content STATIC
  ${CMAKE_CURRENT_LIST_DIR}/content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sniff.cpp)
target_include_directories(vantry_http_content PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantry_http_content PUBLIC vantry_base vantry_http)

vantry_test(NAME content_test LABEL unit
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/content_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mime_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/sniff_test.cpp
            LIBS vantry_http_content)
