# Cross build for the real target, macOS 11 on Arm, from Linux with Zig's
# C/C++ driver: Zig carries clang, the macOS 11 headers, its own libc++ and
# link stubs of the system libraries, so no Apple SDK is needed. What this
# proves: the code compiles for the target (the __APPLE__ branches included)
# and links into a Mach-O arm64 executable. It does not prove that it runs:
# the libc++ is Zig's, not Apple's, and nothing is started here.
#
#   cmake -S . -B build/macos -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/zig-aarch64-macos.cmake -DZIG=/path/to/zig
#
# ZIG is the zig executable (default: zig on PATH); scripts/install-zig.sh
# brings the pinned release.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_SYSTEM_VERSION 20.0) # Darwin 20 is macOS 11
set(STOWHAND_ZIG_TARGET aarch64-macos.11.0)

# The toolchain file is read again for every try-compile project: pass ZIG on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG)
if(NOT ZIG)
  find_program(ZIG zig)
  if(NOT ZIG)
    message(FATAL_ERROR "zig not found: pass -DZIG=/path/to/zig (scripts/install-zig.sh)")
  endif()
endif()

# CMake wants one program per tool, so each "zig SUBCOMMAND" becomes a small
# wrapper script in the build folder (made from zig-tool.sh.in, which is
# executable, so the copies are too). A cache folder beside zig
# (scripts/install-zig.sh makes one, with libc++ for the target already
# built) is Zig's cache unless the caller names one.
set(wrapper_dir ${CMAKE_BINARY_DIR}/zig-wrappers)
get_filename_component(zig_home ${ZIG} DIRECTORY)
set(zig_cache_export "")
if(IS_DIRECTORY ${zig_home}/cache)
  set(zig_cache_export "export ZIG_GLOBAL_CACHE_DIR=\"\${ZIG_GLOBAL_CACHE_DIR:-${zig_home}/cache}\"\n")
endif()
foreach(tool cc c++ ar ranlib)
  set(zig_arguments ${tool})
  if(tool MATCHES "^c")
    string(APPEND zig_arguments " -target ${STOWHAND_ZIG_TARGET}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zig-tool.sh.in ${wrapper_dir}/zig-${tool} @ONLY)
endforeach()

set(CMAKE_C_COMPILER ${wrapper_dir}/zig-cc)
set(CMAKE_CXX_COMPILER ${wrapper_dir}/zig-c++)
set(CMAKE_AR ${wrapper_dir}/zig-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${wrapper_dir}/zig-ranlib CACHE FILEPATH "Archive indexer")

# No SDK and no Apple tools on this host. Nothing is installed from this
# build, so install_name_tool, which CMake asks for, may do nothing.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES true)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Probe the compiler without linking: a link builds Zig's libc++ for the
# target, which takes minutes, in the probe's optimization mode.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# This build is there to compile and link, so by default it does so fast:
# without optimization (the warnings do not depend on it) and with line
# tables only. Zig builds its libc++ per optimization mode, and
# scripts/install-zig.sh prepares the unoptimized one.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type")
endif()
set(CMAKE_C_FLAGS_DEBUG "-g1" CACHE STRING "Flags of Debug builds")
set(CMAKE_CXX_FLAGS_DEBUG "-g1" CACHE STRING "Flags of Debug builds")
