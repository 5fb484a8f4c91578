# Finds the Tcl to build for the way Tcl extensions find it: its
# tclConfig.sh, or else pkg-config's tcl9.0.pc / tcl8.6.pc. The headers, the
# stub library, the shared library (for the test programs) and tclsh all
# come from that one installation and must all be the same Tcl version: a
# mismatch stops the configuration, naming both versions.
#
#   -DTCL_CONFIG=/path/to/tclConfig.sh   use exactly this installation
#   -DTCL_ROOT=/prefix                   search only under this prefix (also
#                                        a copy laid out elsewhere than the
#                                        prefix it was built for)
#   -DSEALIX_TCL_VERSION=8.6|9.0         which one, when both are installed
#                                        (default: the newest found)
#   -DTCLSH=/path/to/tclsh               the shell for the tests
#
# Sets TCL_VERSION, TCL_PATCHLEVEL, TCL_INCLUDE_DIR, TCL_STUB_LIBRARY,
# TCL_LIBRARY, TCLSH, TCL_PACKAGE_PATH (may be empty).

set(TCL_CONFIG "" CACHE FILEPATH "tclConfig.sh of the Tcl to build for (overrides the search)")
set(TCL_ROOT "" CACHE PATH "Prefix of the Tcl to build for (searched alone)")
set(SEALIX_TCL_VERSION "" CACHE STRING "Tcl version to build for when several are installed (9.0 or 8.6)")
set(TCLSH "" CACHE FILEPATH "tclsh of the Tcl built for (default: the one of that installation)")
if(NOT TCL_ROOT AND DEFINED ENV{TCL_ROOT})
  set(TCL_ROOT $ENV{TCL_ROOT})
endif()

if(SEALIX_TCL_VERSION)
  set(_sealix_tcl_versions ${SEALIX_TCL_VERSION})
else()
  set(_sealix_tcl_versions 9.0 8.6)
endif()
if(TCL_ROOT)
  set(_sealix_tcl_prefixes ${TCL_ROOT})
else()
  set(_sealix_tcl_prefixes ${CMAKE_PREFIX_PATH} /usr/local /usr)
endif()

# A path the installation recorded for its own prefix, moved to where the
# installation really is (a copy unpacked under another directory).
function(_sealix_tcl_rebase out path recorded_prefix)
  if(TCL_ROOT AND recorded_prefix AND NOT recorded_prefix STREQUAL TCL_ROOT AND path MATCHES "^${recorded_prefix}/")
    string(LENGTH "${recorded_prefix}" _len)
    string(SUBSTRING "${path}" ${_len} -1 _rest)
    set(path "${TCL_ROOT}${_rest}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Reads the TCL_NAME='value' lines of a tclConfig.sh into _tc_NAME. Debian's
# /usr/lib/tclX.Y/tclConfig.sh only sources the multiarch one: followed.
function(_sealix_tcl_read_config file)
  file(STRINGS "${file}" _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^TCL_([A-Z_]+)='([^']*)'")
      set(_tc_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
    elseif(_line MATCHES "^\\. (.*/tclConfig\\.sh)$")
      string(REPLACE "`dpkg-architecture -qDEB_HOST_MULTIARCH`" "${CMAKE_LIBRARY_ARCHITECTURE}" _next "${CMAKE_MATCH_1}")
      if(NOT EXISTS "${_next}")
        get_filename_component(_dir "${file}" DIRECTORY)
        get_filename_component(_name "${_dir}" NAME)
        set(_next "${_dir}/../${CMAKE_LIBRARY_ARCHITECTURE}/${_name}/tclConfig.sh")
      endif()
      set(_sealix_tcl_next "${_next}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

function(_sealix_tcl_from_config file)
  unset(_sealix_tcl_next)
  _sealix_tcl_read_config("${file}")
  if(NOT _tc_VERSION AND _sealix_tcl_next AND EXISTS "${_sealix_tcl_next}")
    _sealix_tcl_read_config("${_sealix_tcl_next}")
  endif()
  if(NOT _tc_VERSION)
    message(FATAL_ERROR "${file} names no TCL_VERSION: not a tclConfig.sh")
  endif()
  string(REGEX REPLACE "^-I" "" _inc "${_tc_INCLUDE_SPEC}")
  separate_arguments(_inc UNIX_COMMAND "${_inc}")
  list(GET _inc 0 _inc)
  if(_inc STREQUAL "")
    set(_inc "${_tc_PREFIX}/include")
  endif()
  _sealix_tcl_rebase(_inc "${_inc}" "${_tc_PREFIX}")
  _sealix_tcl_rebase(_stub "${_tc_STUB_LIB_PATH}" "${_tc_PREFIX}")
  if(_tc_LIB_SPEC MATCHES "-L([^ ]+)")
    set(_libdir "${CMAKE_MATCH_1}")
  else()
    set(_libdir "${_tc_EXEC_PREFIX}/lib")
  endif()
  _sealix_tcl_rebase(_libdir "${_libdir}" "${_tc_PREFIX}")
  _sealix_tcl_rebase(_bindir "${_tc_EXEC_PREFIX}/bin" "${_tc_PREFIX}")
  set(_found_version "${_tc_VERSION}" PARENT_SCOPE)
  set(_found_include "${_inc}" PARENT_SCOPE)
  set(_found_stub "${_stub}" PARENT_SCOPE)
  set(_found_libdir "${_libdir}" PARENT_SCOPE)
  set(_found_bindir "${_bindir}" PARENT_SCOPE)
  set(_found_pkgpath "${_tc_PACKAGE_PATH}" PARENT_SCOPE)
  set(_found_from "${file}" PARENT_SCOPE)
endfunction()

unset(_found_version)
if(TCL_CONFIG)
  if(IS_DIRECTORY "${TCL_CONFIG}")
    set(TCL_CONFIG "${TCL_CONFIG}/tclConfig.sh")
  endif()
  if(NOT EXISTS "${TCL_CONFIG}")
    message(FATAL_ERROR "TCL_CONFIG: ${TCL_CONFIG} does not exist")
  endif()
  _sealix_tcl_from_config("${TCL_CONFIG}")
else()
  foreach(_v IN LISTS _sealix_tcl_versions)
    foreach(_p IN LISTS _sealix_tcl_prefixes)
      foreach(_cand "${_p}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/tcl${_v}/tclConfig.sh"
                    "${_p}/lib/tcl${_v}/tclConfig.sh" "${_p}/lib64/tclConfig.sh" "${_p}/lib/tclConfig.sh")
        if(NOT _found_version AND EXISTS "${_cand}")
          file(STRINGS "${_cand}" _vline REGEX "^TCL_VERSION=")
          if(_vline STREQUAL "" OR _vline STREQUAL "TCL_VERSION='${_v}'")
            _sealix_tcl_from_config("${_cand}")
            if(NOT _found_version STREQUAL _v)
              unset(_found_version)
            endif()
          endif()
        endif()
      endforeach()
    endforeach()
    # No tclConfig.sh: pkg-config's file for this version.
    if(NOT _found_version)
      find_package(PkgConfig QUIET)
      if(PKG_CONFIG_FOUND)
        # Under TCL_ROOT only that prefix's files, not the system's.
        if(TCL_ROOT)
          set(_pc_save "$ENV{PKG_CONFIG_LIBDIR}")
          set(ENV{PKG_CONFIG_LIBDIR} "${TCL_ROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${TCL_ROOT}/lib/pkgconfig:${TCL_ROOT}/share/pkgconfig")
        endif()
        pkg_check_modules(_tclpc${_v} QUIET tcl${_v})
        if(_tclpc${_v}_FOUND)
          pkg_get_variable(_pc_prefix tcl${_v} prefix)
          pkg_get_variable(_pc_libdir tcl${_v} libdir)
          pkg_get_variable(_pc_inc tcl${_v} includedir)
          _sealix_tcl_rebase(_found_include "${_pc_inc}" "${_pc_prefix}")
          _sealix_tcl_rebase(_found_libdir "${_pc_libdir}" "${_pc_prefix}")
          _sealix_tcl_rebase(_found_bindir "${_pc_prefix}/bin" "${_pc_prefix}")
          set(_found_stub "${_found_libdir}/libtclstub${_v}.a")
          set(_found_version ${_v})
          set(_found_pkgpath "")
          set(_found_from "pkg-config tcl${_v}")
        endif()
        if(TCL_ROOT)
          set(ENV{PKG_CONFIG_LIBDIR} "${_pc_save}")
        endif()
      endif()
    endif()
  endforeach()
endif()
if(NOT _found_version)
  message(FATAL_ERROR "No Tcl ${_sealix_tcl_versions} found (tclConfig.sh or pkg-config tcl${_sealix_tcl_versions}) "
    "under ${_sealix_tcl_prefixes}: install its development files (Debian: tcl8.6-dev or tcl9.0-dev), "
    "or name one with -DTCL_CONFIG=/path/to/tclConfig.sh or -DTCL_ROOT=/prefix")
endif()
if(_found_version VERSION_LESS 8.6)
  message(FATAL_ERROR "Tcl 8.6 or later is needed; ${_found_from} is Tcl ${_found_version}")
endif()
if(SEALIX_TCL_VERSION AND NOT _found_version STREQUAL SEALIX_TCL_VERSION)
  message(FATAL_ERROR "SEALIX_TCL_VERSION is ${SEALIX_TCL_VERSION}, but ${_found_from} is Tcl ${_found_version}")
endif()
set(TCL_VERSION ${_found_version})

# The headers: tcl.h must say the same version.
set(TCL_INCLUDE_DIR "${_found_include}")
if(NOT EXISTS "${TCL_INCLUDE_DIR}/tcl.h")
  message(FATAL_ERROR "Tcl ${TCL_VERSION} (${_found_from}): no tcl.h in ${TCL_INCLUDE_DIR} (Debian: tcl${TCL_VERSION}-dev)")
endif()
file(STRINGS "${TCL_INCLUDE_DIR}/tcl.h" _hline REGEX "^#[ \t]*define[ \t]+TCL_VERSION[ \t]+\"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+" _hversion "${_hline}")
file(STRINGS "${TCL_INCLUDE_DIR}/tcl.h" _pline REGEX "^#[ \t]*define[ \t]+TCL_PATCH_LEVEL[ \t]+\"[0-9.ab]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+[.ab][0-9]+" TCL_PATCHLEVEL "${_pline}")
if(NOT _hversion STREQUAL TCL_VERSION)
  message(FATAL_ERROR "Tcl versions differ: ${_found_from} is Tcl ${TCL_VERSION}, "
    "but ${TCL_INCLUDE_DIR}/tcl.h is Tcl ${_hversion}")
endif()

# The stub library of exactly this version (an unversioned libtclstub.a may
# be another version's: Tcl refuses such a build with "incompatible stubs").
set(TCL_STUB_LIBRARY "${_found_stub}")
get_filename_component(_stubname "${TCL_STUB_LIBRARY}" NAME)
if(NOT EXISTS "${TCL_STUB_LIBRARY}")
  message(FATAL_ERROR "Tcl ${TCL_VERSION} (${_found_from}): its stub library ${TCL_STUB_LIBRARY} does not exist")
endif()
if(NOT _stubname MATCHES "tclstub${TCL_VERSION}\\.|tclstub[.]")
  string(REGEX MATCH "[0-9]+\\.[0-9]+" _sversion "${_stubname}")
  message(FATAL_ERROR "Tcl versions differ: ${_found_from} is Tcl ${TCL_VERSION}, "
    "but its stub library ${TCL_STUB_LIBRARY} is Tcl ${_sversion}")
endif()

# The shared library, for programs that embed Tcl (unit tests, fuzz targets).
find_library(_sealix_tcl_lib NAMES tcl${TCL_VERSION} HINTS "${_found_libdir}" NO_DEFAULT_PATH NO_CACHE)
set(TCL_LIBRARY "${_sealix_tcl_lib}")

# tclsh of the same version, asked for its version.
if(NOT TCLSH)
  find_program(_sealix_tclsh NAMES tclsh${TCL_VERSION} HINTS "${_found_bindir}" NO_DEFAULT_PATH NO_CACHE)
  if(NOT _sealix_tclsh AND NOT TCL_ROOT)
    find_program(_sealix_tclsh NAMES tclsh${TCL_VERSION} NO_CACHE)
  endif()
  set(_tclsh "${_sealix_tclsh}")
else()
  set(_tclsh "${TCLSH}")
endif()
if(_tclsh)
  execute_process(COMMAND "${_tclsh}" INPUT_FILE "${CMAKE_CURRENT_LIST_DIR}/tclversion.tcl"
    OUTPUT_VARIABLE _shversion OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _shversion STREQUAL TCL_VERSION)
    if(_shversion STREQUAL "")
      set(_shversion "unknown (it does not run)")
    endif()
    message(FATAL_ERROR "Tcl versions differ: ${_found_from} is Tcl ${TCL_VERSION}, "
      "but ${_tclsh} is Tcl ${_shversion}")
  endif()
endif()
set(TCLSH_EXECUTABLE "${_tclsh}")
# What was found, for tools that look into the cache.
set(SEALIX_TCL_INCLUDE_DIR "${TCL_INCLUDE_DIR}" CACHE INTERNAL "Headers of the Tcl built for")
set(TCL_PACKAGE_PATH "${_found_pkgpath}")
message(STATUS "Tcl ${TCL_PATCHLEVEL} (${_found_from}): headers ${TCL_INCLUDE_DIR}, stubs ${TCL_STUB_LIBRARY}, "
  "tclsh ${TCLSH_EXECUTABLE}")

# A Tcl laid out under TCL_ROOT together with its own, newer C library (a
# newer distribution's userland unpacked on an older one): programs that
# embed it must run under that C library's loader, and link although the
# system's C library lacks symbols that libtcl uses.
set(TCL_EMBED_LINK_OPTIONS "")
if(TCL_ROOT)
  get_filename_component(_libdir_real "${_found_libdir}" REALPATH)
  file(GLOB _ldso "${_libdir_real}/ld-linux*.so.*")
  if(_ldso)
    list(GET _ldso 0 _ldso)
    set(TCL_EMBED_LINK_OPTIONS "LINKER:--dynamic-linker=${_ldso}" "LINKER:-rpath,${_libdir_real}"
      "LINKER:--allow-shlib-undefined")
    message(STATUS "Programs embedding Tcl run under ${_ldso}")
  endif()
endif()
