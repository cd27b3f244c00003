# Dependencies of the portable Linux program (scripts/release): every library is
# linked in, the C library included, so the one file starts on any Linux of its
# processor, even in an empty root. glibc 2.36 carries its "files" and "dns" name
# services inside libc.a, so names resolve through /etc/hosts and
# /etc/resolv.conf without loading anything (other name services, such as LDAP
# users or mDNS, are not consulted).
#
# OpenSSL and zlib are Debian's static archives (for aarch64 those of the arm64
# packages), libcurl the one that scripts/linux-deps builds
# (ORVANTIS_STATIC_DEPS). The header-only libraries come from /usr/include,
# which Debian's native and cross compilers both search.
if(NOT ORVANTIS_STATIC_DEPS)
  message(FATAL_ERROR "set ORVANTIS_STATIC_DEPS to the prefix printed by scripts/linux-deps")
endif()

foreach(target Boost::headers nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
endforeach()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
set(CURL_INCLUDE_DIR ${ORVANTIS_STATIC_DEPS}/include CACHE PATH "" FORCE)
set(CURL_LIBRARY ${ORVANTIS_STATIC_DEPS}/lib/libcurl.a CACHE FILEPATH "" FORCE)
set(CURL_NO_CURL_CMAKE ON)
find_package(CURL REQUIRED)
find_package(Threads REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

# Position-independent, so the kernel still places it at a random address.
add_link_options(-static-pie -Wl,--gc-sections)
