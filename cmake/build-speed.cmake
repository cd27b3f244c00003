# Compiler cache, path maps and linker shared by every build tree (the main
# one, the fuzz tree and the cross builds). Included before any target.
#
# ccache keeps its entries outside the clone, beside the source-built
# dependencies. Paths are made relative to the clone's root, both in what ccache
# hashes (base_dir) and in what the compiler writes (-ffile-prefix-map), so a
# fresh clone in another folder hits the entries another checkout made.
get_filename_component(ORV_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

option(ORVANTIS_CCACHE "Compile through ccache when it is installed" ON)
if(DEFINED ENV{ORVANTIS_DEPS_CACHE})
  set(orv_cache_root $ENV{ORVANTIS_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(orv_cache_root $ENV{XDG_CACHE_HOME}/orvantis)
else()
  set(orv_cache_root $ENV{HOME}/.cache/orvantis)
endif()
set(ORVANTIS_CCACHE_DIR ${orv_cache_root}/ccache CACHE PATH "Where ccache keeps its entries")

find_program(ORVANTIS_CCACHE_PROGRAM ccache)
if(ORVANTIS_CCACHE AND ORVANTIS_CCACHE_PROGRAM)
  # The settings travel with each compile command, so a plain `cmake --build` uses the
  # same cache as the scripts. The sloppiness lets precompiled headers be cached
  # and ignores the check-out times of a fresh clone.
  set(orv_launcher env CCACHE_DIR=${ORVANTIS_CCACHE_DIR} CCACHE_BASEDIR=${ORV_SOURCE_ROOT} CCACHE_NOHASHDIR=1
                   CCACHE_MAXSIZE=6G CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                   ${ORVANTIS_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${orv_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${orv_launcher})
endif()
add_compile_options(-ffile-prefix-map=${ORV_SOURCE_ROOT}/=)

# mold links the native Linux trees several times faster than GNU ld; the
# cross trees keep their own linkers (GCC's cross drivers do not find mold).
option(ORVANTIS_MOLD "Link with mold when it is installed (native Linux)" ON)
find_program(ORVANTIS_MOLD_PROGRAM mold)
if(ORVANTIS_MOLD AND ORVANTIS_MOLD_PROGRAM AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  add_link_options(-fuse-ld=mold)
endif()
