# Dependencies of the Windows cross-build. OpenSSL, libcurl and GoogleTest come
# from the prefix that scripts/windows-deps builds (ORVANTIS_WINDOWS_DEPS), zlib
# from Debian's mingw-w64 package. The header-only libraries are Debian's, reached
# through a folder that holds only their trees: /usr/include itself would put the
# Linux system headers on the Windows include path.
if(NOT ORVANTIS_WINDOWS_DEPS)
  message(FATAL_ERROR "set ORVANTIS_WINDOWS_DEPS to the prefix printed by scripts/windows-deps")
endif()

# A new prefix (a new recipe or source version) must not keep the libraries and
# headers found in the old one: forget every cached path into it.
if(DEFINED ORV_WINDOWS_DEPS_USED AND NOT ORV_WINDOWS_DEPS_USED STREQUAL ORVANTIS_WINDOWS_DEPS)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var ${cached})
    if("${${var}}" MATCHES "^${ORV_WINDOWS_DEPS_USED}/")
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(ORV_WINDOWS_DEPS_USED ${ORVANTIS_WINDOWS_DEPS} CACHE INTERNAL "The prefix the cached paths point into")

set(header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_only})
foreach(tree boost nlohmann toml++ spdlog fmt CLI)
  if(NOT EXISTS ${header_only}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${header_only}/${tree} SYMBOLIC)
  endif()
endforeach()

function(orv_header_only_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_only}
                                            INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${header_only})
endfunction()
orv_header_only_target(Boost::headers)
orv_header_only_target(nlohmann_json::nlohmann_json)
orv_header_only_target(CLI11::CLI11)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ORVANTIS_WINDOWS_DEPS})
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
# libcurl's own CMake files would bring their own link settings; the ones below are ours.
set(CURL_NO_CURL_CMAKE ON)
find_package(CURL REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32 bcrypt)

find_package(Threads REQUIRED)
# The program and its tests import only system DLLs: the C++ run time, libgcc and
# winpthread are linked in.
add_link_options(-static)
# Asio on Windows: sockets, AcceptEx and the random source of OpenSSL.
link_libraries(ws2_32 mswsock bcrypt)
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
